// The names of the list, and each named file opened at its turn, the next ones read ahead.
#include "listed_files.hpp"

#include "ustrings/ustrings.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>
#include <vector>

namespace lorvane {
namespace {

namespace calls = runtime::system_calls;

// Names looked at ahead, and requests in flight: one each. 64 files in flight reach the
// disk's speed from one thread (limit_queued), as ripgrep's fifteen threads do.
constexpr std::size_t most_names_ahead = 64;
// Descriptors left to the run's own files: the standard ones, the lists, the ring, the file at
// its turn; the files ahead take at most half of the rest, and fewer than a few are not worth
// a ring.
constexpr long descriptors_kept = 16;
constexpr std::size_t fewest_names_ahead = 4;
// Requests handed to the kernel in one call, unless the file at its turn waits for them. With
// the headers' pages dropped, batches of 1, 4, 8, 16 and 32 took 1.63, 1.46, 1.26, 1.06 and
// 1.01 times what limit_queued takes: fewer calls, and the kernel's workers kept busier.
constexpr std::size_t submit_batch = 32;
// The names ahead hold at most this many bytes, a long one alone.
constexpr std::size_t name_bytes_ahead = std::size_t{256} << 10;
// A first block holds a small file whole, and the blocks ahead stay within a few MiB; the rest
// of a larger file is read at its turn, where the kernel's own read-ahead keeps the disk busy.
constexpr std::size_t first_block_most = std::size_t{128} << 10;
constexpr std::size_t read_ahead_most = std::size_t{8} << 20;
constexpr std::size_t page = 4096;

// Completions that ask for the same request again, at most so many times.
constexpr int most_retries = 8;
bool retried(int result) {
    return result == -EINTR || result == -EAGAIN;
}

// Memory that the kernel was given for requests still in flight when the ring was given up:
// it may still be written, so it stays, reachable, to the end of the run.
std::vector<std::unique_ptr<char[]>>& given_up() {
    static auto* kept = new std::vector<std::unique_ptr<char[]>>;
    return *kept;
}

} // namespace

listed_files::listed_files(runtime::file_handle& list) : list_(list) {
    const long spare = (calls::descriptor_limit() - descriptors_kept) / 2;
    names_ahead_ = spare < 0 ? 0 : std::min(most_names_ahead, static_cast<std::size_t>(spare));
    // Names are read ahead only from a file that has them all already: a pipe's writer may
    // send the next name only once this one is done.
    // The ring is asked for at once: where the system refuses it, no read needs to probe.
    if (list.seekable && names_ahead_ >= fewest_names_ahead) {
        ring_ = calls::ring_open(static_cast<unsigned>(names_ahead_));
    }
    may_read_ahead_ = ring_ != nullptr;
}

listed_files::~listed_files() {
    if (ring_ != nullptr) {
        fall_back();
    }
    for (entry& listed : ahead_) {
        if (listed.descriptor >= 0) {
            calls::close(listed.descriptor);
        }
    }
}

bool listed_files::next(runtime::unbounded_string& name) {
    if (given_) {
        name_bytes_ -= ahead_.front().name.size();
        ahead_.pop_front();
        ++first_tag_;
        given_ = false;
    }
    // A file not yet in the page cache: the next ones are read ahead. A system that cannot
    // tell is not asked again.
    const runtime::cache_probe told =
        last_opened_ != nullptr ? runtime::probed(*last_opened_) : runtime::cache_probe::off;
    last_opened_ = nullptr;
    if (told == runtime::cache_probe::refused) {
        may_read_ahead_ = false;
    } else if (told == runtime::cache_probe::missed && may_read_ahead_) {
        reading_ahead_ = true;
        cached_in_row_ = 0;
    }
    if (ring_ != nullptr) {
        take_completions();
    }
    if (reading_ahead_) {
        read_names();
        start_looks();
        submit(false);
    } else if (ahead_.empty() && !list_failure_ && !runtime::end_of_file(list_)) {
        std::string listed;
        ustrings::get_line(list_, listed);
        name_bytes_ += listed.size();
        ahead_.emplace_back().name = std::move(listed);
    }
    if (ahead_.empty()) {
        if (list_failure_) {
            std::rethrow_exception(std::exchange(list_failure_, nullptr));
        }
        return false;
    }
    name = ahead_.front().name;
    given_ = true;
    return true;
}

void listed_files::open(runtime::file_handle& file) {
    entry& current = ahead_.front();
    // An open still in flight is not waited for: the name may have turned into a FIFO with no
    // writer since it was looked at. It opens now, and the late one's descriptor is closed.
    if (current.at == stage::opening) {
        orphans_.push_back(first_tag_);
        current.at = stage::at_turn;
    }
    while (ring_ != nullptr && current.at == stage::reading) {
        submit(true);
        take_completions();
    }
    if (current.at != stage::opened) {
        // Opens ahead that have completed since hold descriptors this one may need.
        take_completions();
        runtime::open(file, current.name);
        // Where the ring may help, the first read tells whether the pages are cached.
        if (may_read_ahead_ && file.seekable) {
            runtime::probe_cache(file);
        }
        last_opened_ = &file;
        return;
    }
    read_ahead_bytes_ -= current.block.asked;
    runtime::open_ahead(file, current.name, std::exchange(current.descriptor, -1),
                        std::exchange(current.block, {}));
}

// A failure to read the list waits until the names before it have been searched.
void listed_files::read_names() {
    try {
        while (!list_failure_ && ahead_.size() < names_ahead_ && name_bytes_ < name_bytes_ahead &&
               !runtime::end_of_file(list_)) {
            std::string name;
            ustrings::get_line(list_, name);
            name_bytes_ += name.size();
            ahead_.emplace_back().name = std::move(name);
        }
    } catch (...) {
        list_failure_ = std::current_exception();
    }
}

void listed_files::start_looks() {
    for (std::size_t at = given_ ? 1 : 0; at < ahead_.size() && first_tag_ + at < failed_at_;
         ++at) {
        entry& listed = ahead_[at];
        if (listed.at != stage::named) {
            continue;
        }
        const std::uint64_t tag = first_tag_ + at;
        // A name that cannot name a file is refused at its turn, with the reason.
        if (runtime::refusal(listed.name)) {
            fail_from(tag);
            return;
        }
        // A look costs a system call: through the ring it would cost a kernel thread's turn.
        struct stat look {};
        if (calls::look(listed.name.c_str(), &look) != 0 || S_ISDIR(look.st_mode) ||
            runtime::is_the_output(std::pair(look.st_dev, look.st_ino))) {
            // It will not open, or must not be read.
            fail_from(tag);
            return;
        }
        if (!S_ISREG(look.st_mode)) {
            listed.at = stage::at_turn; // a FIFO, a device or a socket opens at its turn only
            continue;
        }
        listed.size = static_cast<std::uint64_t>(look.st_size);
        if (!calls::ring_open_file(ring_, listed.name.c_str(), tag)) {
            return;
        }
        listed.at = stage::opening;
        ++unsubmitted_;
    }
}

// Nothing from the name tagged tag on is opened ahead: a name known not to open ends the
// report there, and one that found no descriptor left must find one at its turn. What was
// opened after it already is closed, or as soon as its open completes.
void listed_files::fail_from(std::uint64_t tag) {
    failed_at_ = std::min(failed_at_, tag);
    for (std::size_t at = failed_at_ - first_tag_; at < ahead_.size(); ++at) {
        entry& listed = ahead_[at];
        if (listed.at == stage::opened || listed.at == stage::named) {
            drop(listed);
        }
    }
}

// The entry opens at its turn: its descriptor is closed and its block let go.
void listed_files::drop(entry& listed) {
    if (listed.descriptor >= 0) {
        calls::close(std::exchange(listed.descriptor, -1));
    }
    read_ahead_bytes_ -= listed.block.asked;
    listed.block = {};
    listed.at = stage::at_turn;
}

// Requests go to the kernel a few at a time, which saves a system call for each, unless the
// file at its turn waits for them.
void listed_files::submit(bool wait) {
    if (!wait && unsubmitted_ < submit_batch) {
        return;
    }
    for (int tries = 0; calls::ring_submit(ring_, wait) != 0; ++tries) {
        if (errno != EINTR || tries == most_retries) {
            fall_back();
            return;
        }
    }
    unsubmitted_ = 0;
}

void listed_files::take_completions() {
    calls::ring_completion done{};
    while (ring_ != nullptr && calls::ring_complete(ring_, done)) {
        if (const auto orphan = std::find(orphans_.begin(), orphans_.end(), done.tag);
            orphan != orphans_.end()) {
            if (done.result >= 0) {
                calls::close(done.result);
            }
            orphans_.erase(orphan);
        } else if (entry* listed = find(done.tag)) {
            complete(*listed, done.tag, done.result);
        }
    }
}

listed_files::entry* listed_files::find(std::uint64_t tag) {
    return tag - first_tag_ < ahead_.size() ? &ahead_[tag - first_tag_] : nullptr;
}

// The next step of a name's look-ahead, on the completion of its last request.
void listed_files::complete(entry& listed, std::uint64_t tag, int result) {
    const bool missed_cache = result == -EAGAIN && listed.cached_only;
    // A request interrupted again and again is given up, so that nothing loops.
    if (retried(result) && !missed_cache && ++listed.retries > most_retries) {
        result = -EIO;
    }
    if (listed.at == stage::opening) {
        if (result >= 0) {
            listed.descriptor = result;
            listed.at = stage::opened;
            if (tag < failed_at_) {
                read_first_block(listed, tag);
            } else {
                drop(listed);
            }
        } else if (retried(result)) {
            requeue(listed, calls::ring_open_file(ring_, listed.name.c_str(), tag));
        } else {
            drop(listed);
            fail_from(tag);
        }
        return;
    }
    if (listed.at != stage::reading) {
        return;
    }
    if (missed_cache || retried(result)) {
        // Not cached: read from the disk, and the run of cached files starts again.
        cached_in_row_ = missed_cache ? 0 : cached_in_row_;
        listed.cached_only = listed.cached_only && !missed_cache;
        requeue(listed, calls::ring_read(ring_, listed.descriptor, listed.block.bytes.get(),
                                         static_cast<unsigned>(listed.block.asked),
                                         listed.cached_only, tag));
        return;
    }
    listed.at = stage::opened;
    if (result < 0) {
        // The read at its turn meets the failure again, or not.
        read_ahead_bytes_ -= listed.block.asked;
        listed.block = {};
        return;
    }
    listed.block.count = static_cast<std::size_t>(result);
    // As many cached files in a row as are read ahead: the cache is warm again, and plain
    // reads cost less than the ring.
    if (listed.cached_only && ++cached_in_row_ >= names_ahead_) {
        reading_ahead_ = false;
    }
}

// A request asked for again, or, where the queue had no room, the entry left to its turn.
void listed_files::requeue(entry& listed, bool queued) {
    if (queued) {
        ++unsubmitted_;
    } else {
        drop(listed);
    }
}

// Asks for a small file whole, and one byte more, so that a short read shows its end.
void listed_files::read_first_block(entry& listed, std::uint64_t tag) {
    listed.at = stage::opened;
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(listed.size, first_block_most));
    const std::size_t asked = std::min((size + page) / page * page, first_block_most);
    if (read_ahead_bytes_ + asked > read_ahead_most) {
        return;
    }
    // Short of memory, the file is read at its turn.
    listed.block.bytes = std::unique_ptr<char[]>(new (std::nothrow) char[asked]);
    if (listed.block.bytes == nullptr) {
        return;
    }
    listed.block.asked = asked;
    listed.cached_only = true;
    if (!calls::ring_read(ring_, listed.descriptor, listed.block.bytes.get(),
                          static_cast<unsigned>(asked), true, tag)) {
        listed.block = {};
        return;
    }
    read_ahead_bytes_ += asked;
    listed.at = stage::reading;
    ++unsubmitted_;
}

// The ring is given up: the kernel may still write into what its requests in flight were
// given, so that memory is kept to the end of the run, and those names open at their turn.
// The descriptors that opens still in flight give are not known, and stay open.
void listed_files::fall_back() {
    for (entry& listed : ahead_) {
        if (listed.at == stage::opening || listed.at == stage::reading) {
            if (listed.block.bytes != nullptr) {
                given_up().push_back(std::move(listed.block.bytes));
            }
            // A read in flight holds the file itself, not its number.
            drop(listed);
        }
    }
    calls::ring_close(ring_);
    ring_ = nullptr;
    may_read_ahead_ = reading_ahead_ = false;
}

} // namespace lorvane
