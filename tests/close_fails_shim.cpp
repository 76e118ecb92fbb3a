// Preloaded into the program: closing standard output fails with EIO, as a file system that
// reports a failed write only at the close does.
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int close(int descriptor) {
    const long closed = syscall(SYS_close, descriptor);
    if (descriptor == 1 && closed == 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(closed);
}
