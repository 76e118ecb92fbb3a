// The system-call seam: every call the program makes, so tests can fail them.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Files of 2 GiB and more on 32-bit targets too: the build defines _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

// The program's only door to the operating system. Each call behaves as its POSIX namesake,
// returning -1 and setting errno on failure; tests link a replacement that injects faults.
namespace runtime::system_calls {

int open_for_reading(const char* path);
ssize_t read(int descriptor, void* buffer, std::size_t count);
ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t offset);
ssize_t write(int descriptor, const void* buffer, std::size_t count);
int close(int descriptor);
int fstat(int descriptor, struct stat* status);
// 1 when descriptor is a terminal; 0, with errno set, when it is not or is not open.
int isatty(int descriptor);

} // namespace runtime::system_calls
