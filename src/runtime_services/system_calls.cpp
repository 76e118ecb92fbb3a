// The system-call seam: each call passed straight to the system.
#include "system_calls.hpp"

#include "cpu_quota.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <linux/openat2.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef LORVANE_HAVE_URING
#include <liburing.h>
#endif

namespace runtime::system_calls {

// Most functions here hand their arguments to one system call and give back its result. A few do
// more: they turn a failure into another form, cut a limit down to a usable number, or join
// several sources, as cpus_available does with affinity and cgroup quotas. The ring functions
// share one liburing queue: requests are queued with a tag, ring_submit hands them over, and
// ring_complete or ring_wait takes a result out and frees its slot. Without liburing the same
// functions exist but refuse, so callers need no second build path.
int open_for_reading(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

ssize_t read(int descriptor, void* buffer, std::size_t count) {
    return ::read(descriptor, buffer, count);
}

ssize_t read_cached(int descriptor, void* buffer, std::size_t count, off_t offset) {
    const iovec part{buffer, count};
    // preadv2 is used because pread takes no flags. Where only the first part of the range is
    // cached, the count may come back short.
    return ::preadv2(descriptor, &part, 1, offset, RWF_NOWAIT);
}

int advise_will_need(int descriptor, off_t offset, std::size_t length) {
    return ::posix_fadvise(descriptor, offset, static_cast<off_t>(length), POSIX_FADV_WILLNEED);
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

int file_system_type(int descriptor, unsigned long* type) {
    // Zeroed because the type is stored below even when fstatfs fails, and must not come from an
    // unset field.
    struct statfs status {};
    const int result = ::fstatfs(descriptor, &status);
    *type = static_cast<unsigned long>(status.f_type);
    return result;
}

int stat_path(const char* path, struct stat* status) {
    return ::stat(path, status);
}

int look_path(const char* path) {
    // openat2 refuses stray values in fields that the flags give no use for, such as mode, so the
    // rest must stay zero.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int open_descriptor_directory() {
    return ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int reopen_for_reading(int descriptor_directory, int path_descriptor) {
    char entry[16] = {};
    // to_chars writes no terminator. The zeroed last byte is held back from it, so descriptor 17
    // gives "17" followed by a null.
    std::to_chars(entry, entry + sizeof entry - 1, path_descriptor);
    // The entry is itself a magic link, so the restriction that look_path sets would make this
    // open fail.
    return ::openat(descriptor_directory, entry, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

void* map_memory(std::size_t length) {
    void* const start =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so a plain null test by the caller
    // would miss it.
    return start == MAP_FAILED ? nullptr : start;
}

int unmap_memory(void* start, std::size_t length) {
    return ::munmap(start, length);
}

int advise_huge_pages(void* start, std::size_t length) {
    return ::madvise(start, length, MADV_HUGEPAGE);
}

int clock_now(timespec* now) {
    return ::clock_gettime(CLOCK_REALTIME, now);
}

namespace {

// A small file of the kernel's, whole; empty where it cannot be read.
std::string small_file(const std::string& path) {
    char bytes[4096];
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return {};
    }
    // One read takes at most 4096 bytes. An error and an empty file both give an empty string.
    const ssize_t got = ::read(descriptor, bytes, sizeof bytes);
    ::close(descriptor);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
}

// The least of two quotas, where either is set.
std::optional<int> least(std::optional<int> a, std::optional<int> b) {
    // An unset quota sets no bound: 4 and 2 give 2, unset and 2 give 2, and two unset stay unset.
    return a && b ? std::min(*a, *b) : a ? a : b;
}

// The whole CPUs that the quotas of the process's CPU cgroup and its parents give, v2 or v1.
std::optional<int> quota_cpus() {
    const cpu_quota::cgroups groups = cpu_quota::of_process(small_file("/proc/self/cgroup"));
    std::optional<int> cpus;
    if (groups.unified) {
        // A parent's quota also binds its children, so the tightest on the path counts: 4 on the
        // group and 2 on its parent give 2.
        for (const std::string& path : cpu_quota::with_parents(*groups.unified)) {
            cpus = least(cpus,
                         cpu_quota::from_cpu_max(small_file("/sys/fs/cgroup" + path + "/cpu.max")));
        }
    }
    // Not an else: a process may be listed in both hierarchies, and the smaller result holds.
    if (groups.cpu_controller) {
        for (const std::string& path : cpu_quota::with_parents(*groups.cpu_controller)) {
            const std::string directory = "/sys/fs/cgroup/cpu" + path;
            cpus = least(cpus, cpu_quota::from_cfs(small_file(directory + "/cpu.cfs_quota_us"),
                                                   small_file(directory + "/cpu.cfs_period_us")));
        }
    }
    return cpus;
}

} // namespace

int cpus_available() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const std::optional<int> quota = quota_cpus();
    // With 8 CPUs allowed, a quota of 2 gives 2, while a quota of 16 still gives 8.
    return quota ? std::min(cpus, *quota) : cpus;
}

long descriptor_limit() {
    struct rlimit limit {};
    // RLIM_INFINITY is the largest unsigned value and would turn negative as a long, so it becomes
    // LONG_MAX, as does a failed query.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return LONG_MAX;
    }
    return static_cast<long>(limit.rlim_cur);
}

#ifdef LORVANE_HAVE_URING

class ring {
  public:
    struct io_uring queue;
};

namespace {

// How long the poller spins for requests after the last, before it sleeps until woken: longer
// than the search of a few small files between two batches. 1, 10 and 50 ms took the same on
// the many headers with their pages dropped.
constexpr unsigned poller_idle_ms = 10;

int queue_init(unsigned depth, struct io_uring& queue, bool poller) {
    io_uring_params params{};
    if (poller) {
        params.flags = IORING_SETUP_SQPOLL;
        params.sq_thread_idle = poller_idle_ms;
    }
    return io_uring_queue_init_params(depth, &queue, &params);
}

} // namespace

ring* ring_open(unsigned depth, bool poller) {
    ring* made = new ring;
    int error = queue_init(depth, made->queue, poller);
    if (error < 0 && poller) {
        // A refused poller is not fatal: the same depth is tried again without one, and
        // ring_polled then tells which kind was made.
        error = queue_init(depth, made->queue, false);
    }
    if (error < 0) {
        // Initialisation failed, so there is no queue to tear down and only the object is freed.
        delete made;
        errno = -error;
        return nullptr;
    }
    // Reads that go on from the descriptor's position, which the scan then reads on from.
    if ((made->queue.features & IORING_FEAT_RW_CUR_POS) == 0) {
        // The queue is live by now and needs the full close. errno is set afterwards, since
        // closing may change it.
        ring_close(made);
        errno = ENOSYS;
        return nullptr;
    }
    return made;
}

void ring_close(ring* queue) noexcept {
    // The queue's mappings and descriptor go first, while the object that records them still
    // exists.
    io_uring_queue_exit(&queue->queue);
    delete queue;
}

bool ring_polled(const ring* queue) {
    return (queue->queue.flags & IORING_SETUP_SQPOLL) != 0;
}

namespace {

io_uring_sqe* request(ring* queue) {
    // Null when the submission queue is full; handing over queued requests makes room again.
    return io_uring_get_sqe(&queue->queue);
}

} // namespace

bool ring_open_path(ring* queue, const char* path, std::uint64_t tag) {
    // The kernel reads it when it takes the request, which a poller does later.
    static open_how how = [] {
        open_how made{};
        made.flags = O_PATH | O_CLOEXEC;
        made.resolve = RESOLVE_NO_MAGICLINKS;
        return made;
    }();
    io_uring_sqe* entry = request(queue);
    if (entry != nullptr) {
        io_uring_prep_openat2(entry, AT_FDCWD, path, &how);
        io_uring_sqe_set_data64(entry, tag);
    }
    return entry != nullptr;
}

bool ring_read(ring* queue, int descriptor, void* into, unsigned count, bool cached_only,
               std::uint64_t tag) {
    io_uring_sqe* entry = request(queue);
    if (entry != nullptr) {
        // An offset of -1 means the descriptor's own position, the feature ring_open insists on.
        // Two reads in flight on one descriptor would contend for that position.
        io_uring_prep_read(entry, descriptor, into, count, static_cast<std::uint64_t>(-1));
        // Set after the prep call, which clears these flags. A cached-only read that would block
        // completes with -EAGAIN.
        entry->rw_flags = cached_only ? RWF_NOWAIT : 0;
        io_uring_sqe_set_data64(entry, tag);
    }
    return entry != nullptr;
}

int ring_submit(ring* queue, bool wait) {
    // Waiting ends once one completion is ready, but the result still counts requests handed over,
    // not completions.
    const int submitted =
        wait ? io_uring_submit_and_wait(&queue->queue, 1) : io_uring_submit(&queue->queue);
    if (submitted < 0) {
        errno = -submitted;
        return -1;
    }
    return submitted;
}

bool ring_complete(ring* queue, ring_completion& into) {
    io_uring_cqe* completion = nullptr;
    if (io_uring_peek_cqe(&queue->queue, &completion) != 0 || completion == nullptr) {
        return false;
    }
    // Copied out before the entry is marked seen, because the kernel may then reuse its slot.
    into = {io_uring_cqe_get_data64(completion), completion->res};
    io_uring_cqe_seen(&queue->queue, completion);
    return true;
}

bool ring_wait(ring* queue, ring_completion& into, int milliseconds) {
    // 2500 ms becomes 2 s and 500,000,000 ns; the nanosecond part must stay below one second.
    __kernel_timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
    io_uring_cqe* completion = nullptr;
    // A timeout and an error both end as false, and errno is not set from the code returned here.
    if (io_uring_wait_cqe_timeout(&queue->queue, &completion, &wait) != 0 ||
        completion == nullptr) {
        return false;
    }
    into = {io_uring_cqe_get_data64(completion), completion->res};
    io_uring_cqe_seen(&queue->queue, completion);
    return true;
}

#else

// Built without liburing: the queue is always refused, and files are read one at a time.
class ring {};

// No queue is ever made in this build, so the functions below have only to satisfy the interface.
ring* ring_open(unsigned, bool) {
    errno = ENOSYS;
    return nullptr;
}
void ring_close(ring*) noexcept {}
bool ring_polled(const ring*) {
    return false;
}
// The same answer as a queue with no room.
bool ring_open_path(ring*, const char*, std::uint64_t) {
    return false;
}
bool ring_read(ring*, int, void*, unsigned, bool, std::uint64_t) {
    return false;
}
int ring_submit(ring*, bool) {
    errno = ENOSYS;
    return -1;
}
bool ring_complete(ring*, ring_completion&) {
    return false;
}
// Returns at once, whatever time is asked for.
bool ring_wait(ring*, ring_completion&, int) {
    return false;
}

#endif

} // namespace runtime::system_calls
