// The seam's calls that only lorvane-parallel makes: processes, pipes, unnamed files, and the
// open of a worker at its turn; each passed straight to the system. The in-process fault tests
// start no worker, so they link these as they are.
#include "system_calls.hpp"

#include <csignal>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runtime::system_calls {

int open_without_magic_links(const char* path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

pid_t own_process() {
    return ::getpid();
}

int remove_name(const char* path) {
    return ::unlink(path);
}

pid_t fork_process() {
    return ::fork();
}

int make_pipe(int ends[2]) {
    return ::pipe2(ends, O_CLOEXEC);
}

int make_socket_pair(int ends[2]) {
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
}

int poll_descriptors(struct pollfd* descriptors, unsigned long count, int milliseconds) {
    return ::poll(descriptors, count, milliseconds);
}

pid_t wait_process(pid_t process, int* status, int options) {
    return ::waitpid(process, status, options);
}

int signal_process(pid_t process, int signal) {
    return ::kill(process, signal);
}

int duplicate_to(int descriptor, int to) {
    return ::dup2(descriptor, to);
}

bool die_with_parent(pid_t parent, int signal) {
    return ::prctl(PR_SET_PDEATHSIG, signal) == 0 && ::getppid() == parent;
}

int close_between(unsigned first, unsigned last) {
    return static_cast<int>(::syscall(SYS_close_range, first, last, 0U));
}

int make_memory_file(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC);
}

int open_unnamed_file(const char* directory) {
    return ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

ssize_t splice_out(int from, int to, std::size_t count) {
    return ::splice(from, nullptr, to, nullptr, count, SPLICE_F_MOVE);
}

ssize_t send_file(int to, int from, off_t* offset, std::size_t count) {
    return ::sendfile(to, from, offset, count);
}

off_t seek(int descriptor, off_t offset, int whence) {
    return ::lseek(descriptor, offset, whence);
}

} // namespace runtime::system_calls
