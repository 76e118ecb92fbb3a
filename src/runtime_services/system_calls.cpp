// The system-call seam: each call passed straight to the system.
#include "system_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace runtime::system_calls {

int open_for_reading(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

ssize_t read(int descriptor, void* buffer, std::size_t count) {
    return ::read(descriptor, buffer, count);
}

ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t offset) {
    return ::pread(descriptor, buffer, count, offset);
}

ssize_t write(int descriptor, const void* buffer, std::size_t count) {
    return ::write(descriptor, buffer, count);
}

int close(int descriptor) {
    return ::close(descriptor);
}

int fstat(int descriptor, struct stat* status) {
    return ::fstat(descriptor, status);
}

int isatty(int descriptor) {
    return ::isatty(descriptor);
}

} // namespace runtime::system_calls
