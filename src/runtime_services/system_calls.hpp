// The system-call seam: every call the program makes, so tests can fail them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

struct pollfd;

// Files of 2 GiB and more on 32-bit targets too: the build defines _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

// The program's only door to the operating system. Each call behaves as its POSIX namesake,
// returning -1 and setting errno on failure; tests link a replacement that injects faults.
namespace runtime::system_calls {

int open_for_reading(const char* path);
ssize_t read(int descriptor, void* buffer, std::size_t count);
// As pread, but only from the page cache: -1 with EAGAIN when the bytes are not there yet.
ssize_t read_cached(int descriptor, void* buffer, std::size_t count, off_t offset);
ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t offset);
// Starts reading length bytes at offset into the page cache (POSIX_FADV_WILLNEED): advice.
int advise_will_need(int descriptor, off_t offset, std::size_t length);
ssize_t write(int descriptor, const void* buffer, std::size_t count);
int close(int descriptor);
int fstat(int descriptor, struct stat* status);
// 1 when descriptor is a terminal; 0, with errno set, when it is not or is not open.
int isatty(int descriptor);

// Fresh zeroed memory of length bytes, a multiple of the page size, mapped apart from the
// heap; nullptr, with errno set, when the system refuses it.
void* map_memory(std::size_t length);
int unmap_memory(void* start, std::size_t length);

// Asks that memory[start, start + length) be backed by huge pages, which fault in at a time:
// advice, which a kernel without transparent huge pages refuses.
int advise_huge_pages(void* start, std::size_t length);

// The wall-clock time, as file times are stamped.
int clock_now(timespec* now);

// The kind of file system that descriptor's file is on (fstatfs's f_type).
int file_system_type(int descriptor, unsigned long* type);

// The most descriptors the process may hold open at once (its soft limit).
long descriptor_limit();
// The whole CPUs this process may run on: those its affinity allows, fewer where the quota of
// its CPU cgroup or of a parent gives fewer; 1 where the system does not say.
int cpus_available();
// What path names, links followed, as stat(2) tells it.
int stat_path(const char* path, struct stat* status);
// What path names, opened O_PATH, links followed but no magic link of /proc (ELOOP there):
// the object is found without being opened, and a name that leads through the process's own
// descriptors or directories is told apart. The result is the descriptor.
int look_path(const char* path);
// Opens path for reading as open_for_reading does, but passing no magic link of /proc (ELOOP
// there): a process other than the run's own tells the names that lead through its own
// descriptors or directories apart.
int open_without_magic_links(const char* path);
// The directory of the process's own descriptors (/proc/self/fd), opened O_PATH, for
// reopen_for_reading.
int open_descriptor_directory();
// Opens for reading the object that path_descriptor, opened with O_PATH, stands for, through
// its entry in descriptor_directory: the same object, whatever its name leads to now.
int reopen_for_reading(int descriptor_directory, int path_descriptor);

// Processes and pipes, for lorvane-parallel's workers; each as its namesake.
pid_t own_process();
pid_t fork_process();
// Removes the name path (unlink).
int remove_name(const char* path);
// A pipe, both ends close-on-exec.
int make_pipe(int ends[2]);
// A connected pair of stream sockets, close-on-exec.
int make_socket_pair(int ends[2]);
int poll_descriptors(struct pollfd* descriptors, unsigned long count, int milliseconds);
pid_t wait_process(pid_t process, int* status, int options);
int signal_process(pid_t process, int signal);
int duplicate_to(int descriptor, int to);
// The calling process is sent signal when its parent ends; false where the parent has ended.
bool die_with_parent(pid_t parent, int signal);
// Closes the descriptors from first to last.
int close_between(unsigned first, unsigned last);
// A file of memory that no name leads to (memfd_create), open for reading and writing.
int make_memory_file(const char* name);
// A file in directory that no name leads to (O_TMPFILE), open for reading and writing.
int open_unnamed_file(const char* directory);
// Moves up to count bytes from the pipe from to descriptor to, as splice(2).
ssize_t splice_out(int from, int to, std::size_t count);
// Up to count bytes of from at *offset written to to, as sendfile(2).
ssize_t send_file(int to, int from, off_t* offset, std::size_t count);
off_t seek(int descriptor, off_t offset, int whence);

// A queue of requests that the kernel carries out while the program goes on (io_uring): each
// request carries a tag, and its completion gives the tag back with the result, >= 0 or -errno.
class ring;

// A queue with room for depth requests; nullptr, with errno set, when the system refuses one
// (a kernel without it, io_uring_disabled, a seccomp filter) or the build has none. With
// poller, a kernel thread of the process takes the requests as they are handed over and
// carries them out beside the program (IORING_SETUP_SQPOLL); where the kernel refuses such a
// thread, the queue is given without one.
ring* ring_open(unsigned depth, bool poller);
void ring_close(ring* queue) noexcept;
// Whether a poller takes the queue's requests.
bool ring_polled(const ring* queue);

// Each queues one request and is false when the queue has no room left. open_path: path
// opened with O_PATH, links followed but no magic link of /proc (ELOOP there), as look_path
// does: the object it leads to is found, not opened, so that a FIFO's writer is not let
// through; the result is the descriptor. path must stay as it is
// until the request completes, as a poller may take it later. read: up to count bytes at the
// descriptor's position, which it advances; cached_only, as read_cached does.
bool ring_open_path(ring* queue, const char* path, std::uint64_t tag);
bool ring_read(ring* queue, int descriptor, void* into, unsigned count, bool cached_only,
               std::uint64_t tag);

// Hands the queued requests to the kernel and, when wait is set, waits for one completion;
// the number handed over, or -1, with errno set, when the kernel refuses.
int ring_submit(ring* queue, bool wait);

struct ring_completion {
    std::uint64_t tag;
    int result; // >= 0, or -errno
};

// Takes the next completion that is ready; false when none is.
bool ring_complete(ring* queue, ring_completion& into);
// Takes the next completion, waiting for it up to milliseconds; false when none came or the
// kernel refuses.
bool ring_wait(ring* queue, ring_completion& into, int milliseconds);

} // namespace runtime::system_calls
