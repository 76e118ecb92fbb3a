/*
 * Carries out the program's system calls for tests, either for real or with the failures, short
 * transfers and delays that a plan asks for. A test calls reset, writes its faults into the plan
 * it gets back, runs the program, then reads what was captured and logged. The calls and the ring
 * share one state object, so counters and one-shot flags run on across descriptors and rings until
 * the next reset. Output to descriptors 1 and 2 is kept in memory, while files are opened and read
 * through the real kernel. The ring is simulated without a second thread: requests move from
 * queued, to held by the kernel, to done, and hooks in the plan can change files between those
 * steps.
 */
#include "fault_plan.hpp"
#include "lorvane/block_scan.hpp"
#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <map>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace fault {
namespace {

struct state {
    plan faults;
    int reads = 0;
    int named_reads = 0; // of the file read_failing names
    int writes = 0;
    bool interrupted = false; // the call in progress was interrupted already
    // Indexed by descriptor number: 1 and 2 collect what the program writes, and 0 stays empty.
    std::string output[3];
    std::vector<std::pair<int, std::string>> write_log; // each write: descriptor, bytes
    std::vector<read_call> read_log;
    std::vector<ring_request> ring_log;
    std::vector<std::string> opened;
    std::vector<std::string> reopened;
    // Each placed mapping, and each unmap made while mappings are placed: start and length.
    std::vector<std::pair<std::uintptr_t, std::size_t>> placed, unmapped;
    std::map<std::string, int> ring_requests; // carried out, by kind; "" counts all
    int ring_enqueues = 0;
    int stats = 0;
    int reopens = 0;
    bool failed_file = false; // failing_file's request or reopen has failed
    int opens = 0;
    int ring_submits = 0;
    int rings = 0;
};

// The object lives for the whole process and reset assigns into it, so references handed out
// earlier stay valid but show the new run's contents.
state& current() {
    static state all;
    return all;
}

// True when this call is to fail with EINTR: once before every real call.
bool interrupt_now() {
    state& s = current();
    if (!s.faults.interrupt) {
        return false;
    }
    // The flag flips on each call, so attempts go EINTR, real, EINTR, real. It is shared by the
    // kinds of call that use it, which works out as one interruption per call as long as the
    // caller retries at once.
    s.interrupted = !s.interrupted;
    if (s.interrupted) {
        errno = EINTR;
    }
    return s.interrupted;
}

// True, with errno set, when this call is to fail: interrupted first, then failing as the
// call numbered fail_at of its kind.
bool fails_now(int& calls, int fail_at, int error) {
    if (interrupt_now()) {
        return true;
    }
    // An interrupted attempt returned above and is not counted, so fail_at numbers the attempts
    // that got through, from 0. With fail_at 2 and ten-byte writes, two writes pass 20 bytes and
    // the third fails. The match is exact, so a retry after the failure goes through, and a
    // negative fail_at matches nothing.
    if (calls++ == fail_at) {
        errno = error;
        return true;
    }
    return false;
}

bool misses_cache() {
    // Hits are used up before misses are looked at: with cache_hits_first 1 and cache_misses 2 the
    // answers are hit, miss, miss, then hits from there on.
    if (int& hits = current().faults.cache_hits_first; hits > 0) {
        --hits;
        return false;
    }
    int& misses = current().faults.cache_misses;
    if (misses == 0) {
        return false;
    }
    // A positive count runs down to 0; a negative one is left alone, so the cache misses for the
    // rest of the run.
    misses -= misses > 0 ? 1 : 0;
    return true;
}

std::size_t capped(std::size_t count) {
    const std::size_t most = current().faults.max_transfer;
    // A max_transfer of 0 means no cap.
    return most == 0 ? count : std::min(count, most);
}

} // namespace

// The reference returned is the live plan, so faults set through it apply from the next call. They
// must be set after reset, which throws away the earlier plan along with the logs and counters.
plan& reset() {
    current() = state{};
    // Each run ends by closing standard output; the next one finds it open, as a process would.
    runtime::current_output().output().attach(1, "standard output");
    return current().faults;
}

// The descriptor indexes a three-element array, so it must be 0, 1 or 2.
const std::string& captured(int descriptor) {
    return current().output[descriptor];
}

// Counts calls to read alone: pread, cached reads and the ring's reads do not add to it.
int reads_made() {
    return current().reads;
}

const std::vector<read_call>& reads_asked() {
    return current().read_log;
}

const std::vector<ring_request>& ring_requests() {
    return current().ring_log;
}

bool placed_maps_unmapped_exactly() {
    // Sorted copies are used, so the logs keep the order in which the calls were made.
    auto unmapped = current().unmapped;
    std::sort(unmapped.begin(), unmapped.end());
    std::size_t next = 0; // of unmapped
    auto placed = current().placed;
    std::sort(placed.begin(), placed.end());
    for (const auto& [start, length] : placed) {
        std::uintptr_t covered = start;
        // Walks the unmaps that start before this mapping's end, each of which must begin where
        // the last one stopped. A mapping at 0x1000 of length 0x3000, unmapped as 0x1000 for
        // 0x1000 and 0x2000 for 0x2000, moves covered to 0x2000 and then 0x4000, which is its end.
        for (; next < unmapped.size() && unmapped[next].first < start + length; ++next) {
            if (unmapped[next].first != covered) {
                return false; // a gap, an overlap, or bytes before the mapping
            }
            covered += unmapped[next].second;
        }
        if (covered != start + length) {
            return false; // bytes left mapped, or bytes after the mapping unmapped
        }
    }
    // Unmaps left over lie past the last placed mapping and belong to none. With nothing placed
    // and nothing unmapped the answer is true.
    return next == unmapped.size();
}

const std::vector<std::string>& opened_by_name() {
    return current().opened;
}

int rings_opened() {
    return current().rings;
}

const std::vector<std::string>& reopened() {
    return current().reopened;
}

// The file that descriptor is open on, as /proc tells it.
std::string file_of(int descriptor) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the string is built from the length. A failed lookup
    // gives an empty string.
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

bool names(const std::string& path, const std::string& name) {
    // The slash keeps a longer name from matching by its tail: "/tmp/parts.txt" matches
    // "parts.txt", but "/tmp/spareparts.txt" does not.
    return path == name || path.ends_with("/" + name);
}

void after_first_block(plan& faults, std::function<void()> change) {
    constexpr auto block = static_cast<off_t>(lorvane::block_scanner::default_block_size);
    faults.after_read = [change = std::move(change), done = false](int descriptor) mutable {
        struct stat status {};
        // The size test passes over small files such as a pattern file or a list. done is set
        // before the change is made, so the change happens once however many reads follow.
        if (!done && ::fstat(descriptor, &status) == 0 && status.st_size > block) {
            done = true;
            change();
        }
    };
}

// One element per write that succeeded, cut to the bytes it accepted, so the size of the result
// tells how many writes a line took.
std::vector<std::string> writes_to(int descriptor) {
    std::vector<std::string> writes;
    for (const auto& [to, bytes] : current().write_log) {
        if (to == descriptor) {
            writes.push_back(bytes);
        }
    }
    return writes;
}

} // namespace fault

namespace runtime::system_calls {

int open_for_reading(const char* path) {
    if (fault::interrupt_now()) {
        return -1;
    }
    fault::state& s = fault::current();
    // With fail_open negative, each open fails while open_error is set. Otherwise opens are
    // numbered from 0 and just the one numbered fail_open fails.
    const bool this_one = s.faults.fail_open < 0 || s.opens++ == s.faults.fail_open;
    if (const int error = s.faults.open_error; error != 0 && this_one) {
        errno = error;
        return -1;
    }
    // Recorded before the real open, so a path that turns out not to exist is listed too, while
    // one refused by the plan is not.
    fault::current().opened.emplace_back(path);
    // Runs just before the real open, so a hook can replace or remove the file that is about to be
    // opened.
    if (fault::current().faults.before_open) {
        fault::current().faults.before_open(path);
    }
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

ssize_t read(int descriptor, void* buffer, std::size_t count) {
    fault::state& s = fault::current();
    struct stat status {};
    ::fstat(descriptor, &status);
    // Logged ahead of the faults, so interrupted and failing attempts appear as well. The count is
    // what the caller asked for, before the cap, and the offset is -1 where the descriptor cannot
    // seek.
    s.read_log.push_back({reinterpret_cast<std::uintptr_t>(buffer), count,
                          ::lseek(descriptor, 0, SEEK_CUR), status.st_size});
    bool fails = false;
    if (s.faults.read_failing.empty()) {
        fails = fault::fails_now(s.reads, s.faults.fail_read, s.faults.read_error);
    } else {
        ++s.reads;
        const bool named =
            std::filesystem::path(fault::file_of(descriptor)).filename() == s.faults.read_failing;
        // The named file's reads have their own numbering: fail_read 0 fails its first read
        // however many other files were read before. Reads of other files can still be
        // interrupted.
        fails = named ? fault::fails_now(s.named_reads, s.faults.fail_read, s.faults.read_error)
                      : fault::interrupt_now();
    }
    if (fails) {
        return -1;
    }
    const ssize_t got = ::read(descriptor, buffer, fault::capped(count));
    // Runs only when bytes arrived, so not at the end of a file. What the hook does to the file is
    // seen by the next read, not by this one.
    if (got > 0 && s.faults.after_read) {
        s.faults.after_read(descriptor);
    }
    return got;
}

// Not a read of the file's bytes to the program: it is left out of the reads counted.
ssize_t read_cached(int descriptor, void* buffer, std::size_t count, off_t offset) {
    // A refusal comes before the cache counts are consulted and leaves them untouched.
    if (const int error = fault::current().faults.cache_refusal) {
        errno = error;
        return -1;
    }
    if (fault::misses_cache()) {
        errno = EAGAIN;
        return -1;
    }
    return ::pread(descriptor, buffer, count, offset);
}

int advise_will_need(int, off_t, std::size_t) {
    return 0;
}

ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t offset) {
    if (fault::interrupt_now()) {
        return -1;
    }
    // Not numbered like the faults of read: while pread_error is set, each call that is not
    // interrupted fails.
    if (const int error = fault::current().faults.pread_error) {
        errno = error;
        return -1;
    }
    return ::pread(descriptor, buffer, fault::capped(count), offset);
}

ssize_t write(int descriptor, const void* buffer, std::size_t count) {
    fault::state& s = fault::current();
    // One count covers all descriptors, so fail_write 0 hits the first write of the run, be it the
    // report or a line on standard error.
    if (fault::fails_now(s.writes, s.faults.fail_write, s.faults.write_error)) {
        return -1;
    }
    // Capped before logging, so the log and the captured output hold exactly the bytes the caller
    // is told were taken.
    count = fault::capped(count);
    s.write_log.emplace_back(descriptor, std::string(static_cast<const char*>(buffer), count));
    if (descriptor == 1 || descriptor == 2) {
        s.output[descriptor].append(static_cast<const char*>(buffer), count);
        if (s.faults.after_write) {
            s.faults.after_write(descriptor, std::string(static_cast<const char*>(buffer), count));
        }
        return static_cast<ssize_t>(count);
    }
    return ::write(descriptor, buffer, count);
}

int close(int descriptor) {
    // The process's own descriptors 1 and 2 are left open, since the test runner still prints
    // through them and later runs follow in the same process.
    if (descriptor == 1 || descriptor == 2) {
        const int error = descriptor == 1 ? fault::current().faults.close_error : 0;
        if (error != 0) {
            errno = error;
            return -1;
        }
        return 0;
    }
    return ::close(descriptor);
}

int fstat(int descriptor, struct stat* status) {
    // The descriptor only looks closed to the program; it stays open in the process.
    if (descriptor == fault::current().faults.closed_descriptor) {
        errno = EBADF;
        return -1;
    }
    return ::fstat(descriptor, status);
}

int isatty(int descriptor) {
    const fault::plan& faults = fault::current().faults;
    if (descriptor == faults.terminal) {
        return 1;
    }
    errno = faults.not_terminal_error;
    return 0;
}

} // namespace runtime::system_calls

namespace runtime::system_calls {

// The ring, carried out in the calling thread: each submit performs the queued requests, with
// the plan's faults, and their completions are taken in the plan's order.
class ring {
  public:
    struct request {
        std::string kind;
        // The path looked up, or for a read its /proc/self/fd name, which serves the request log.
        std::string path;
        int descriptor = -1;
        void* into = nullptr;
        unsigned count = 0;
        bool cached_only = false;
        // The caller's own value, handed back in the completion to tell which request it answers.
        std::uint64_t tag = 0;
    };
    std::size_t depth = 0;
    bool polled = false;
    std::vector<request> queued;
    std::deque<request> with_the_kernel; // submitted, not yet carried out
    std::deque<ring_completion> done;
    bool from_back = false; // interleaved: the next completion is taken from the back
    // An entry also marks a request as carried out before, which ring_submit uses to log a retried
    // request once.
    std::map<std::pair<std::uint64_t, std::string>, int> retries; // EINTR and EAGAIN given
};

namespace {

int carry_out(ring* queue, const ring::request& asked) {
    fault::state& s = fault::current();
    int& retries = queue->retries[{asked.tag, asked.kind}];
    // With ring_retries 3 a request gets -EINTR, -EAGAIN, -EINTR and is then carried out. These
    // answers come before the fault count below, so retries do not shift which request fails.
    if (retries < s.faults.ring_retries) {
        return retries++ % 2 == 0 ? -EINTR : -EAGAIN;
    }
    // Cached and plain reads count as one kind for faults and for the after_request hook.
    const std::string kind = asked.kind == "look" ? "look" : "read";
    const std::string file = kind == "look" ? asked.path : fault::file_of(asked.descriptor);
    if (s.faults.failing_file.empty()) {
        // With ring_failing empty, all requests share one count. With it set, each kind has its
        // own: "read" with fail_ring_request 1 fails the second read, however many looks came
        // between.
        if (s.ring_requests[s.faults.ring_failing.empty() ? "" : kind]++ ==
                s.faults.fail_ring_request &&
            (s.faults.ring_failing.empty() || s.faults.ring_failing == kind)) {
            return -s.faults.ring_error;
        }
    } else if (kind == s.faults.ring_failing && fault::names(file, s.faults.failing_file) &&
               !std::exchange(s.failed_file, true)) {
        // The flag is spent only once kind and name have both matched, so the file fails a single
        // time. reopen_for_reading uses the same flag.
        return -s.faults.ring_error;
    }
    if (asked.cached_only && fault::misses_cache()) {
        return -EAGAIN;
    }
    int result;
    if (asked.kind == "look") {
        open_how how{};
        // O_PATH finds the file without opening it for reading, and RESOLVE_NO_MAGICLINKS refuses
        // paths that pass through links such as those in /proc/self/fd.
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_MAGICLINKS;
        const int descriptor = static_cast<int>(
            ::syscall(SYS_openat2, AT_FDCWD, asked.path.c_str(), &how, sizeof how));
        // Failures come back as a negative errno in the result, as io_uring reports them. A
        // descriptor that is returned is the taker's to close.
        result = descriptor >= 0 ? descriptor : -errno;
    } else {
        const std::size_t most = s.faults.ring_max_read;
        // Reads from the descriptor's current position, so requests on one descriptor get their
        // bytes in the order they were submitted, even if completions are taken in another.
        const ssize_t got =
            ::read(asked.descriptor, asked.into,
                   most == 0 ? asked.count : std::min<std::size_t>(asked.count, most));
        result = got >= 0 ? static_cast<int>(got) : -errno;
    }
    // The result is already fixed here, so a change made by the hook affects later requests only.
    // Requests failed by the plan return earlier and do not reach it.
    if (s.faults.after_request) {
        s.faults.after_request(kind,
                               kind == "look" ? asked.path : fault::file_of(asked.descriptor));
    }
    return result;
}

bool enqueue(ring* queue, ring::request asked) {
    fault::state& s = fault::current();
    // Refused requests are counted too, so just one request is turned away by number. The second
    // test bounds what is queued and done together: at depth 4, a request is refused once they
    // number 8.
    if (s.ring_enqueues++ == s.faults.refuse_ring_request ||
        queue->queued.size() + queue->done.size() >= 2 * queue->depth) {
        return false;
    }
    queue->queued.push_back(std::move(asked));
    return true;
}

} // namespace

void* map_memory(std::size_t length) {
    if (!fault::current().faults.maps_past_huge_boundary) {
        void* const start =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Callers see nullptr on failure, not MAP_FAILED.
        return start == MAP_FAILED ? nullptr : start;
    }
    // Room found first, then the map placed one page past a huge-page boundary, where the
    // trims in front and behind are at their longest.
    constexpr std::size_t huge = std::size_t{2} << 20;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounding up to a boundary moves the start by less than one huge page and the extra page adds
    // no more than another, so length plus two huge pages leaves room.
    const std::size_t room = length + 2 * huge;
    void* const found = ::mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (found == MAP_FAILED) {
        return nullptr;
    }
    ::munmap(found, room);
    // Found at 0x201000, the start rounds up to 0x400000 and one 0x1000 page more gives 0x401000.
    const std::uintptr_t at =
        (reinterpret_cast<std::uintptr_t>(found) + huge - 1) / huge * huge + page;
    // The range was released just above and another mapping could take it meanwhile.
    // MAP_FIXED_NOREPLACE then fails, where MAP_FIXED would overwrite that mapping.
    void* const placed = ::mmap(reinterpret_cast<void*>(at), length, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (placed == MAP_FAILED) {
        return nullptr;
    }
    fault::current().placed.emplace_back(at, length);
    return placed;
}

int unmap_memory(void* start, std::size_t length) {
    if (fault::current().faults.maps_past_huge_boundary) {
        fault::current().unmapped.emplace_back(reinterpret_cast<std::uintptr_t>(start), length);
    }
    return ::munmap(start, length);
}

// Huge pages are only advice, so success is reported without asking the kernel.
int advise_huge_pages(void*, std::size_t) {
    return 0;
}

int clock_now(timespec* now) {
    const int result = ::clock_gettime(CLOCK_REALTIME, now);
    now->tv_sec += fault::current().faults.clock_ahead;
    return result;
}

// A fixed answer, so runs do not vary with the machine's processors.
int cpus_available() {
    return 2;
}

long descriptor_limit() {
    struct rlimit limit {};
    // RLIM_INFINITY cast to long would come out as -1, so no limit, like an unreadable one, is
    // reported as the largest long.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return LONG_MAX;
    }
    return static_cast<long>(limit.rlim_cur);
}

int file_system_type(int descriptor, unsigned long* type) {
    // Zeroed first, so a failed fstatfs stores a type of 0.
    struct statfs status {};
    const int result = ::fstatfs(descriptor, &status);
    *type = static_cast<unsigned long>(status.f_type);
    return result;
}

int stat_path(const char* path, struct stat* status) {
    fault::state& s = fault::current();
    if (s.stats++ == s.faults.fail_stat) {
        errno = s.faults.stat_error;
        return -1;
    }
    return ::stat(path, status);
}

int look_path(const char* path) {
    // Fails each look while the error is set; the ring's looks have their own faults and ignore
    // this one.
    if (const int error = fault::current().faults.look_path_error) {
        errno = error;
        return -1;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int open_descriptor_directory() {
    return ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int reopen_for_reading(int descriptor_directory, int path_descriptor) {
    fault::state& s = fault::current();
    // A failing_file counts here only when reopen_error is set too, so a plan aimed at the ring's
    // requests leaves reopens alone.
    const bool named = !s.faults.failing_file.empty() && s.faults.reopen_error != 0 &&
                       fault::names(fault::file_of(path_descriptor), s.faults.failing_file);
    if (s.reopens++ == s.faults.fail_reopen || (named && !std::exchange(s.failed_file, true))) {
        errno = s.faults.reopen_error;
        return -1;
    }
    s.reopened.push_back(fault::file_of(path_descriptor));
    const std::string entry = std::to_string(path_descriptor);
    // A descriptor opened with O_PATH cannot be read. Opening its entry under /proc/self/fd gives
    // a readable one on the same file, even if the name has since been given to another.
    return ::openat(descriptor_directory, entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// The caller owns the ring and gives it back to ring_close. A refused ring is not counted in
// rings_opened.
ring* ring_open(unsigned depth, bool poller) {
    if (const int error = fault::current().faults.ring_refusal) {
        errno = error;
        return nullptr;
    }
    ++fault::current().rings;
    ring* made = new ring;
    made->depth = depth;
    // A refused poller still gives a working ring, one that ring_polled reports as not polled.
    made->polled = poller && !fault::current().faults.poller_refusal;
    return made;
}

bool ring_polled(const ring* queue) {
    return queue->polled;
}

// Completions never taken stay as they are: a look's descriptor among them stays open, as
// with the kernel's ring.
void ring_close(ring* queue) noexcept {
    delete queue;
}

bool ring_open_path(ring* queue, const char* path, std::uint64_t tag) {
    // The path is copied into the request, so the caller's string need not outlive this call.
    return enqueue(queue, {"look", path, -1, nullptr, 0, false, tag});
}

// Only the pointer is kept, so the buffer and the descriptor must stay valid until the completion
// is taken.
bool ring_read(ring* queue, int descriptor, void* into, unsigned count, bool cached_only,
               std::uint64_t tag) {
    return enqueue(queue, {cached_only ? "cached read" : "read",
                           "/proc/self/fd/" + std::to_string(descriptor), descriptor, into, count,
                           cached_only, tag});
}

namespace {

// Carries out the oldest request handed to the kernel.
void complete_one(ring* queue) {
    queue->done.push_back(
        {queue->with_the_kernel.front().tag, carry_out(queue, queue->with_the_kernel.front())});
    // Removed only after carry_out returns, because it works on a reference to this element.
    queue->with_the_kernel.pop_front();
}

} // namespace

int ring_submit(ring* queue, bool wait) {
    fault::state& s = fault::current();
    // With nothing queued, held or done, a real wait would hang. The test is failed and the call
    // returns an error so that the run can end.
    if (wait && queue->queued.empty() && queue->done.empty() && queue->with_the_kernel.empty()) {
        ADD_FAILURE() << "a wait for a completion that can never come";
        errno = EIO;
        return -1;
    }
    // Unlike the faults that strike once, this submit and each one after it fail. What was queued
    // stays queued.
    if (s.faults.fail_ring_submit >= 0 && s.ring_submits++ >= s.faults.fail_ring_submit) {
        errno = EIO;
        return -1;
    }
    const int submitted = static_cast<int>(queue->queued.size());
    for (ring::request& asked : std::exchange(queue->queued, {})) {
        if (queue->retries.count({asked.tag, asked.kind}) == 0) {
            s.ring_log.push_back({asked.kind, asked.path});
        }
        queue->with_the_kernel.push_back(std::move(asked));
    }
    // Late completions: half of what the kernel holds is done, the rest stays in flight; a wait
    // finds at least one done.
    std::size_t carried = s.faults.late_completions ? (queue->with_the_kernel.size() + 1) / 2
                                                    : queue->with_the_kernel.size();
    // With five held, late completions carry out (5 + 1) / 2 = 3 and leave two in flight; a single
    // one is carried out at once.
    carried = std::max<std::size_t>(carried, wait && queue->done.empty() ? 1 : 0);
    for (; carried > 0 && !queue->with_the_kernel.empty(); --carried) {
        complete_one(queue);
    }
    // The number handed over by this call, not the number completed.
    return submitted;
}

bool ring_wait(ring* queue, ring_completion& into, int) {
    // Does not block, and the last argument is ignored. If nothing is done, the oldest request in
    // flight is carried out now; false means nothing was outstanding after submission.
    if (queue->done.empty() && !queue->with_the_kernel.empty()) {
        complete_one(queue);
    }
    return ring_complete(queue, into);
}

bool ring_complete(ring* queue, ring_completion& into) {
    if (queue->done.empty()) {
        return false;
    }
    using order = fault::plan::order;
    const order taken = fault::current().faults.completions;
    // Interleaved order starts at the front and alternates: completions 1, 2, 3, 4 are taken as 1,
    // 4, 2, 3. The flag flips only in that order.
    const bool back =
        taken == order::reversed ||
        (taken == order::interleaved && std::exchange(queue->from_back, !queue->from_back));
    if (back) {
        into = queue->done.back();
        queue->done.pop_back();
    } else {
        into = queue->done.front();
        queue->done.pop_front();
    }
    return true;
}

} // namespace runtime::system_calls
