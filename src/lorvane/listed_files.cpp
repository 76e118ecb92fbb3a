// The names of the list, and each named file opened at its turn, the next ones read ahead.
#include "listed_files.hpp"

#include "block_scan.hpp"

#include "runtime_services/failures.hpp"
#include "runtime_services/memory.hpp"
#include "runtime_services/open_rules.hpp"
#include "ustrings/ustrings.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace lorvane {
namespace {

namespace calls = runtime::system_calls;

// The names ahead hold at most this many bytes, a long one alone: a reach of names of a
// thousand bytes, where a name of PATH_MAX is the most that opens.
constexpr std::size_t name_bytes_ahead = std::size_t{256} << 10;

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// Whether name leads through a magic link of /proc (ELOOP, as a loop of links) or to a file
// made when read: at its turn it must see only what the plain path holds.
bool leads_into_own_state(const std::string& name) {
    const runtime::owned_descriptor found(calls::look_path(name.c_str()));
    if (!found.is_open()) {
        return errno == ELOOP;
    }
    struct stat status {};
    return calls::fstat(found.get(), &status) == 0 && runtime::made_when_read(status);
}

} // namespace

listed_files::listed_files(const runtime::file_handle& list)
    : policy_(calls::descriptor_limit(), list.input().seekable()) {}

// What has completed is closed; what is still in flight is left to the kernel, and to the
// process's end.
listed_files::~listed_files() {
    if (ring_ != nullptr) {
        drop_from(first_tag_);
        take_completions();
        give_up(false);
    }
}

bool listed_files::next(runtime::file_handle& list, runtime::unbounded_string& name) {
    if (given_) {
        assert(!in_flight(ahead_.front().at));
        if (first_tag_ == failed_at_) {
            failed_at_ = UINT64_MAX; // the failed name has had its turn
        }
        name_bytes_ -= ahead_.front().name.size();
        ahead_.pop_front();
        looks_from_ -= looks_from_ > 0 ? 1 : 0;
        ++first_tag_;
        given_ = false;
    }
    // The plain path's own read of the list, whatever was read ahead.
    if (runtime::end_of_file(list)) {
        return false;
    }
    ustrings::get_line(list, name);
    // What was read ahead holds only while the list reads the same.
    if (ahead_.empty() || ahead_.front().name != name) {
        start_again(list, name);
    }
    if (policy_.cold()) {
        read_names(list);
    }
    advance_records();
    given_ = true;
    check();
    return true;
}

// Moves the records on: what has completed, the looks the reach allows, and what is to be
// submitted. Looks at cached inodes complete at once, so their reads go out in the same turn.
void listed_files::advance_records() {
    if (ring_ == nullptr) {
        return;
    }
    take_completions();
    if (policy_.cold()) {
        start_looks();
        submit_ready();
        take_completions();
        submit_ready();
    }
}

// A file not in the page cache: the next ones are read ahead. A system that cannot tell is not
// asked again.
void listed_files::take_cache_answer(runtime::cache_answer told) {
    if (policy_.wants_to_set_out(told) && (ring_ != nullptr || set_up_ring())) {
        policy_.set_out();
    }
}

// The ring, asked for once: a warm run never needs one. Files are opened ahead through
// /proc/self/fd, which must be there.
bool listed_files::set_up_ring() {
    descriptor_directory_.reset(calls::open_descriptor_directory());
    if (descriptor_directory_.is_open()) {
        ring_ = runtime::request_ring::open(static_cast<unsigned>(policy_.reach()));
    }
    if (ring_ == nullptr) {
        policy_.forbid();
        descriptor_directory_.reset();
    }
    return ring_ != nullptr;
}

// The names read ahead are not the list's as the plain path reads it, or none are held: they
// are let go with all that was done for them, and the names after name are read from where
// the plain path stands.
void listed_files::start_again(runtime::file_handle& list, const std::string& name) {
    if (!ahead_.empty()) {
        drop_from(first_tag_);
        wait_for_requests();
        ahead_.clear();
        name_bytes_ = looks_from_ = 0;
        failed_at_ = UINT64_MAX;
    }
    name_bytes_ += name.size();
    ahead_.emplace_back().name = name;
    names_.start_at(list.input().taken());
}

// Names up to the reach.
void listed_files::read_names(runtime::file_handle& list) {
    names_ended_ = false;
    while (ahead_.size() <= policy_.reach() && name_bytes_ < name_bytes_ahead) {
        std::string listed;
        if (!names_.next(list.input(), listed)) {
            names_ended_ = true;
            return;
        }
        name_bytes_ += listed.size();
        ahead_.emplace_back().name = std::move(listed);
    }
}

// Looks at the names from the one about to be given on, up to the reach and the first
// failure.
void listed_files::start_looks() {
    const std::size_t reach = std::min(ahead_.size(), policy_.reach() + 1);
    for (std::size_t at = looks_from_; at < reach && first_tag_ + at < failed_at_; ++at) {
        record& listed = ahead_[at];
        if (listed.at != stage::named) {
            looks_from_ += at == looks_from_ ? 1 : 0;
            continue;
        }
        const std::uint64_t tag = first_tag_ + at;
        // A name that cannot name a file is refused at its turn, with the reason.
        if (runtime::refused(listed.name)) {
            fail(listed, tag, 0, turn_reason::failed);
            return;
        }
        listed.at = stage::looking;
        if (!queue(listed, tag)) {
            listed.at = stage::named;
            return;
        }
        looks_from_ += at == looks_from_ ? 1 : 0;
    }
}

// Queues the record's next request: its look, or its first block's read; false where the
// queue has no room.
bool listed_files::queue(record& listed, std::uint64_t tag) {
    return listed.at == stage::looking
               ? ring_->look(listed.name.c_str(), tag)
               : ring_->read(listed.descriptor.get(), listed.block.bytes,
                             static_cast<unsigned>(listed.block.asked), listed.cached_only, tag);
}

// Requests go to the kernel a batch at a time, which saves a system call for each, and at once
// when the list has no more names to come.
void listed_files::submit_ready() {
    if (ring_ == nullptr) {
        return;
    }
    const bool at_once = names_ended_ || failed_at_ != UINT64_MAX;
    if (!ring_->submit(at_once ? 1 : policy_.batch())) {
        give_up(true);
    }
}

// Hands what is queued to the kernel and waits for a completion; false when the ring failed
// and was given up.
bool listed_files::wait() {
    if (!ring_->wait()) {
        give_up(true);
        return false;
    }
    return true;
}

void listed_files::take_completions() {
    runtime::request_ring::completion done;
    while (ring_ != nullptr && ring_->next(done)) {
        record* listed = find(done.tag);
        // A record with a request in flight stays until the request completes.
        assert(listed != nullptr);
        if (listed != nullptr) {
            advance(*listed, done);
        }
    }
    if (ring_ != nullptr) {
        open_looked();
    }
}

listed_files::record* listed_files::find(std::uint64_t tag) {
    return tag - first_tag_ < ahead_.size() ? &ahead_[tag - first_tag_] : nullptr;
}

// Moves a record on by the result of its request: a descriptor for a look, a count of bytes
// for a read, or -errno.
void listed_files::advance(record& listed, runtime::request_ring::completion& done) {
    assert(in_flight(listed.at));
    const std::uint64_t tag = done.tag;
    const int result = done.result;
    if (listed.at == stage::reading) {
        listed.block.bytes = std::move(done.room);
    }
    if (listed.dropped) {
        // A look's descriptor, which nothing else owns.
        const runtime::owned_descriptor found(listed.at == stage::looking ? result : -1);
        let_go(listed);
        return;
    }
    if (result == runtime::request_ring::no_room) {
        leave_to_its_turn(listed, turn_reason::given_up);
        return;
    }
    const bool missed_cache =
        listed.at == stage::reading && listed.cached_only && result == -EAGAIN;
    if (listed.at == stage::looking) {
        look_completed(listed, tag, result);
    } else {
        block_read(listed, tag, result, missed_cache);
    }
}

// The look found what the name leads to. The type is that of the object itself, which is
// then opened, so that nothing swapped in under the name since is opened early.
void listed_files::look_completed(record& listed, std::uint64_t tag, int result) {
    // ELOOP: a magic link of /proc, or a loop of links, which the name's turn meets.
    if (result < 0) {
        fail(listed, tag, -result, result == -ELOOP ? turn_reason::own_state : turn_reason::failed);
        return;
    }
    listed.descriptor.reset(result);
    struct stat status {};
    if (calls::fstat(listed.descriptor.get(), &status) != 0) {
        fail(listed, tag, errno, turn_reason::failed);
        return;
    }
    // A directory or the report's own output ends the report at its turn, with the reason.
    if (runtime::refused(listed.name, &status)) {
        fail(listed, tag, 0, turn_reason::failed);
        return;
    }
    if (runtime::made_when_read(status)) {
        fail(listed, tag, 0, turn_reason::own_state);
        return;
    }
    // A FIFO, a device or a socket: opening one may let a writer through or wait. A file
    // changed within its time stamps' grain: a change after the read might not show in them.
    timespec now{};
    if (!S_ISREG(status.st_mode)) {
        leave_to_its_turn(listed, turn_reason::not_regular);
        return;
    }
    if (calls::clock_now(&now) != 0 || changed_lately(status, now)) {
        leave_to_its_turn(listed, turn_reason::changed_lately);
        return;
    }
    listed.stamp = file_stamp::of(status);
    listed.at = stage::looked;
    ++looked_;
}

// Opens the files looked at, up to the first failure: a name after one whose look is still in
// flight may be opened, and is closed if that one fails.
void listed_files::open_looked() {
    for (std::size_t at = 0; looked_ > 0 && at < ahead_.size() && first_tag_ + at < failed_at_;
         ++at) {
        record& listed = ahead_[at];
        if (listed.at != stage::looked) {
            continue;
        }
        const std::uint64_t tag = first_tag_ + at;
        // Through its own descriptor: opening the name again might open what was put there
        // since. A lookup in the process's own directory costs less than a ring request.
        const int opened =
            calls::reopen_for_reading(descriptor_directory_.get(), listed.descriptor.get());
        if (opened < 0) {
            fail(listed, tag, errno, turn_reason::failed);
            return;
        }
        --looked_;
        listed.descriptor.reset(opened);
        read_first_block(listed, tag);
    }
}

// Asks for a small file whole, and one byte more, so that a short read shows its end. Where
// memory, the bytes ahead or the queue do not allow it, the file is opened and read at its turn.
void listed_files::read_first_block(record& listed, std::uint64_t tag) {
    listed.at = stage::ready;
    const std::size_t asked =
        look_ahead_policy::first_block_bytes(static_cast<std::uint64_t>(listed.stamp.size));
    if (!look_ahead_policy::fits_ahead(read_ahead_bytes_, asked)) {
        return;
    }
    listed.block.bytes = std::unique_ptr<char[]>(new (std::nothrow) char[asked]);
    if (listed.block.bytes == nullptr) {
        return;
    }
    listed.block.asked = asked;
    listed.cached_only = look_ahead_policy::reads_cached_only(tag);
    listed.at = stage::reading;
    if (!queue(listed, tag)) {
        listed.block = {};
        listed.at = stage::ready;
        return;
    }
    read_ahead_bytes_ += asked;
}

void listed_files::block_read(record& listed, std::uint64_t tag, int result, bool missed_cache) {
    if (missed_cache) {
        // Not cached: read from the disk.
        policy_.read_ahead_found(false);
        listed.cached_only = false;
        if (!queue(listed, tag)) {
            leave_to_its_turn(listed, turn_reason::given_up);
        }
        return;
    }
    if (result < 0) {
        // At its turn the plain read meets the failure again, or not.
        fail(listed, tag, -result, turn_reason::failed);
        return;
    }
    listed.block.count = static_cast<std::size_t>(result);
    listed.at = stage::ready;
    if (listed.cached_only) {
        policy_.read_ahead_found(true);
    }
}

// The record's look-ahead failed, or found what only its turn may open: it opens at its turn,
// where the plain path meets the failure again, or not, and nothing after it goes on until
// then. Short of descriptors, the reach narrows.
void listed_files::fail(record& listed, std::uint64_t tag, int error, turn_reason why) {
    // Counted before anything is let go: what was held is what the limit allowed.
    if (out_of_descriptors(error)) {
        narrow_reach();
    }
    leave_to_its_turn(listed, why);
    failed_at_ = std::min(failed_at_, tag);
    drop_from(tag + 1);
}

// Everything from tag on starts again: what was opened is closed and what was read let go,
// and a request in flight is let go when it completes.
void listed_files::drop_from(std::uint64_t tag) {
    for (std::size_t at = tag - first_tag_; at < ahead_.size(); ++at) {
        record& listed = ahead_[at];
        if (in_flight(listed.at)) {
            listed.dropped = true;
        } else {
            let_go(listed);
        }
    }
}

// Waits until no request is in flight, or the ring is given up.
void listed_files::wait_for_requests() {
    while (ring_ != nullptr && ring_->in_flight() > 0 && wait()) {
        take_completions();
    }
}

// The record holds nothing and is named again.
void listed_files::let_go(record& listed) {
    looked_ -= listed.at == stage::looked ? 1 : 0;
    looks_from_ = 0;
    listed.descriptor.reset();
    read_ahead_bytes_ -= listed.block.asked;
    listed.block = {};
    listed.at = stage::named;
    listed.cached_only = listed.dropped = false;
    listed.why = turn_reason::none;
}

// The record holds nothing and opens by name at its turn, as the plain path opens it.
void listed_files::leave_to_its_turn(record& listed, turn_reason why) {
    let_go(listed);
    listed.at = stage::at_turn;
    listed.why = why;
}

// Whether a descriptor is held for the look-ahead: a file's ahead, the ring's, or the
// directory's that files are opened through.
bool listed_files::holds_anything() const {
    return ring_ != nullptr || descriptor_directory_.is_open() ||
           std::any_of(ahead_.begin(), ahead_.end(),
                       [](const record& listed) { return listed.descriptor.is_open(); });
}

// Everything held ahead of the file at its turn is let go: the files opened ahead, the ring
// and the directory that files are opened through. Reading ahead sets out again where a file
// after this one is found not cached.
void listed_files::let_go_everything() {
    drop_from(first_tag_ + 1);
    wait_for_requests();
    ring_.reset();
    descriptor_directory_.reset();
    policy_.stop();
}

// Half the descriptors held ahead now; too few, and the rest is read at its turn.
void listed_files::narrow_reach() {
    std::size_t held = 0;
    for (const record& listed : ahead_) {
        held += listed.descriptor.is_open() || in_flight(listed.at) ? 1 : 0;
    }
    policy_.narrow(held);
}

// Closes every descriptor held ahead of the file at its turn, waiting for opens in flight, or,
// with none held, the look-ahead's own; false when there was none to close.
bool listed_files::release_descriptors_ahead() {
    bool held = false;
    for (std::size_t at = 1; at < ahead_.size(); ++at) {
        held = held || ahead_[at].descriptor.is_open() || in_flight(ahead_[at].at);
    }
    if (!held) {
        // The look-ahead's own descriptors, the ring's and its directory's, are the last to go:
        // the rest of the list is read at its turn.
        if (ring_ == nullptr && !descriptor_directory_.is_open()) {
            return false;
        }
        if (ring_ != nullptr) {
            give_up(true);
        }
        descriptor_directory_.reset();
        policy_.forbid();
        return true;
    }
    narrow_reach();
    drop_from(first_tag_ + 1);
    wait_for_requests();
    return true;
}

void listed_files::open(runtime::file_handle& list, runtime::file_handle& file) {
    record& current = ahead_.front();
    if (ring_ != nullptr) {
        open_looked();
    }
    // A look or a read in flight ends soon: neither opens a FIFO or waits for a writer.
    while (ring_ != nullptr && in_flight(current.at) && wait()) {
        take_completions();
    }
    struct stat now {};
    if (current.at == stage::ready && still_the_same(current, now)) {
        read_ahead_bytes_ -= current.block.asked;
        runtime::open_ahead(file, current.name, std::move(current.descriptor),
                            std::exchange(current.block, {}), now);
    } else {
        // A name that leads into the process's own state sees only what the plain path holds.
        const bool own_state = current.why == turn_reason::own_state ||
                               (holds_anything() && leads_into_own_state(current.name));
        leave_to_its_turn(current, current.why);
        if (own_state) {
            let_go_everything();
        }
        open_at_turn(list, file, current);
    }
    check();
}

// The name still leads to the file that was looked at, unchanged since: its block was read
// after the look, so it is the file as it stands now, which now describes.
bool listed_files::still_the_same(const record& listed, struct stat& now) const {
    return calls::stat_path(listed.name.c_str(), &now) == 0 && file_stamp::of(now) == listed.stamp;
}

// Opens by name, as the plain path does. Where the look-ahead may help, a file whose first page
// is not cached starts it at once, before this file's own read waits for the disk: one read
// of a byte from the cache, which costs less than a tenth of a small file's open and read.
void listed_files::open_at_turn(runtime::file_handle& list, runtime::file_handle& file,
                                const record& current) {
    open_by_name(file, current);
    if (policy_.asks_at_turn(first_tag_) && file.input().seekable()) {
        const runtime::cache_answer told =
            file.input().ask_cache_first_block(block_scanner::default_block_size);
        // Names are read on only for a file not cached, and a ring is set up only where one
        // follows it.
        if (told == runtime::cache_answer::missed) {
            read_names(list);
        }
        if (told != runtime::cache_answer::missed || ahead_.size() > 1) {
            take_cache_answer(told);
        }
        advance_records();
    }
}

// Descriptors held ahead are given back first where the open finds none left: the file at its
// turn comes before those after it.
void listed_files::open_by_name(runtime::file_handle& file, const record& current) {
    for (;;) {
        try {
            runtime::open(file, current.name);
            break;
        } catch (const runtime::name_error& failure) {
            if (!out_of_descriptors(failure.error()) || !release_descriptors_ahead()) {
                throw;
            }
        }
    }
}

// The ring is given up, and the names after open at their turn. Its reads in flight keep
// the room they were given (request_ring::give_up).
void listed_files::give_up(bool drain) noexcept {
    ring_->give_up(drain);
    ring_.reset();
    for (record& listed : ahead_) {
        if (in_flight(listed.at)) {
            // A read in flight holds the file itself, not its number.
            let_go(listed);
        }
    }
    policy_.forbid();
}

// The record invariants, in debug builds: each request in flight belongs to a record that is
// looking or reading, and the bytes ahead are the blocks held.
void listed_files::check() const {
#ifndef NDEBUG
    std::size_t requests = 0;
    std::size_t bytes = 0;
    std::size_t names = 0;
    std::size_t looked = 0;
    for (const record& listed : ahead_) {
        requests += in_flight(listed.at) ? 1 : 0;
        looked += listed.at == stage::looked ? 1 : 0;
        bytes += listed.block.asked;
        names += listed.name.size();
        assert(!listed.dropped || in_flight(listed.at));
        // A read's room is the ring's while it is in flight.
        assert(listed.at != stage::reading || (listed.block.asked > 0 && !listed.block.bytes));
    }
    assert(ring_ == nullptr || requests == ring_->in_flight());
    assert(bytes == read_ahead_bytes_);
    assert(names == name_bytes_);
    assert(looked == looked_);
    for (std::size_t at = 0; at < looks_from_ && at < ahead_.size(); ++at) {
        assert(ahead_[at].at != stage::named);
    }
#endif
}

} // namespace lorvane
