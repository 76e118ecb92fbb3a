// The names of the list, and each named file opened at its turn, the next ones read ahead:
// the driver of the look-ahead's records, its ring and its policy.
#include "listed_files.hpp"

#include "block_scan.hpp"
#include "hand_over.hpp"

#include "runtime_services/open_rules.hpp"
#include "ustrings/ustrings.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

namespace lorvane {
namespace {

namespace calls = runtime::system_calls;

// A reach of names of a thousand bytes, or a longer one alone (PATH_MAX is the most that opens).
constexpr std::size_t name_bytes_ahead = std::size_t{256} << 10;

} // namespace

listed_files::listed_files(const runtime::file_handle& list)
    : policy_(calls::descriptor_limit(), list.input().seekable()) {}

// What has completed is closed; what is still in flight is left to the kernel, and to the
// process's end.
listed_files::~listed_files() {
    if (ring_ != nullptr) {
        drop_from(records_.first_tag());
        take_completions();
        give_up(false);
    }
}

bool listed_files::next(runtime::file_handle& list, runtime::unbounded_string& name) {
    if (given_) {
        if (records_.first_tag() == failed_at_) {
            failed_at_ = UINT64_MAX; // the failed name has had its turn
        }
        records_.pop_front();
        given_ = false;
    }
    // The plain path's own read of the list, whatever was read ahead.
    if (runtime::end_of_file(list)) {
        return false;
    }
    ustrings::get_line(list, name);
    // What was read ahead holds only while the list reads the same.
    if (records_.empty() || records_.front().name != name) {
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
void listed_files::take_cache_answer(runtime::cache_answer told, std::uint64_t list_bytes_left) {
    if (policy_.wants_to_set_out(told) && (ring_ != nullptr || set_up_ring(list_bytes_left))) {
        policy_.set_out();
    }
}

// The ring, asked for at the first file not cached: a warm run never needs one. Files are
// opened ahead through /proc/self/fd, which must be there.
bool listed_files::set_up_ring(std::uint64_t list_bytes_left) {
    descriptor_directory_.reset(calls::open_descriptor_directory());
    if (descriptor_directory_.is_open()) {
        ring_ = runtime::request_ring::open(
            static_cast<unsigned>(policy_.reach()),
            look_ahead_policy::wants_poller(list_bytes_left, records_.size(), records_.name_bytes(),
                                            calls::cpus_available));
        // Asked for or not, a ring without a poller reaches less far.
        if (ring_ != nullptr && !ring_->polled()) {
            policy_.without_poller();
        }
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
    const std::uint64_t tag = records_.first_tag();
    if (!records_.empty()) {
        drop_from(tag);
        wait_for_requests();
        failed_at_ = UINT64_MAX;
    }
    records_.clear(tag);
    records_.add(name);
    names_.start_at(list.input().taken());
}

// Names up to the reach.
void listed_files::read_names(runtime::file_handle& list) {
    names_ended_ = false;
    while (records_.size() <= policy_.reach() && records_.name_bytes() < name_bytes_ahead) {
        std::string listed;
        if (!names_.next(list.input(), listed)) {
            names_ended_ = true;
            return;
        }
        records_.add(std::move(listed));
    }
}

// Looks at the names from the one about to be given on, up to the reach and the first
// failure.
void listed_files::start_looks() {
    const std::size_t reach = std::min(records_.size(), policy_.reach() + 1);
    for (std::size_t at = records_.looks_from();
         at < reach && records_.first_tag() + at < failed_at_; ++at) {
        record& listed = records_[at];
        const std::uint64_t tag = records_.first_tag() + at;
        if (listed.at == stage::named) {
            // A name that cannot name a file is refused at its turn, with the reason.
            if (runtime::refused(listed.name)) {
                fail(listed, tag, 0, turn_reason::failed);
                return;
            }
            if (!ring_->look(listed.name.c_str(), tag)) {
                return;
            }
            records_.move(listed, stage::looking);
        }
        records_.looks_done_to(at == records_.looks_from() ? at + 1 : records_.looks_from());
    }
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
        record* listed = records_.find(done.tag);
        // A record with a request in flight stays until the request completes.
        assert(listed != nullptr && in_flight(listed->at));
        if (listed != nullptr) {
            advance(*listed, done);
        }
    }
    if (ring_ != nullptr) {
        open_looked();
    }
}

// Moves a record on by the result of its request: a descriptor for a look, a count of bytes
// for a read, or -errno.
void listed_files::advance(record& listed, runtime::request_ring::completion& done) {
    listed.block.bytes = std::move(done.room);
    if (listed.at == stage::dropped) {
        // A look's descriptor, which nothing else owns.
        const runtime::owned_descriptor found(done.look ? done.result : -1);
        records_.let_go(listed);
    } else if (done.result == runtime::request_ring::no_room) {
        records_.leave_to_its_turn(listed, turn_reason::given_up);
    } else if (listed.at == stage::looking) {
        look_completed(listed, done.tag, done.result);
    } else {
        block_read(listed, done.tag, done.result);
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
    if (runtime::made_when_read(listed.descriptor.get(), status)) {
        fail(listed, tag, 0, turn_reason::own_state);
        return;
    }
    // A FIFO, a device or a socket: opening one may let a writer through or wait. A file
    // changed within its time stamps' grain: a change after the read might not show in them.
    timespec now{};
    if (!S_ISREG(status.st_mode)) {
        records_.leave_to_its_turn(listed, turn_reason::not_regular);
        return;
    }
    if (calls::clock_now(&now) != 0 || changed_lately(status, now)) {
        records_.leave_to_its_turn(listed, turn_reason::changed_lately);
        return;
    }
    listed.stamp = file_stamp::of(status);
    records_.move(listed, stage::looked);
}

// Opens the files looked at, up to the first failure: a name after one whose look is still in
// flight may be opened, and is closed if that one fails.
void listed_files::open_looked() {
    for (std::size_t at = 0;
         records_.looked() > 0 && at < records_.size() && records_.first_tag() + at < failed_at_;
         ++at) {
        record& listed = records_[at];
        if (listed.at != stage::looked) {
            continue;
        }
        const std::uint64_t tag = records_.first_tag() + at;
        // A file whose first block finds no room waits, looked at, for the room of those before
        // it: opened now, it would be read at its turn, and wait for the disk there.
        const std::size_t asked =
            look_ahead_policy::first_block_bytes(static_cast<std::uint64_t>(listed.stamp.size));
        if (!look_ahead_policy::fits_ahead(records_.room(), asked)) {
            return;
        }
        // Through its own descriptor: opening the name again might open what was put there
        // since. A lookup in the process's own directory costs less than a ring request.
        const int opened =
            calls::reopen_for_reading(descriptor_directory_.get(), listed.descriptor.get());
        if (opened < 0) {
            fail(listed, tag, errno, turn_reason::failed);
            return;
        }
        listed.descriptor.reset(opened);
        read_first_block(listed, tag, asked);
    }
}

// Asks for asked bytes, its first block, which fits the room ahead: a small file whole and one
// byte more, so that a short read shows its end. Where memory or the queue do not allow it,
// the file is read at its turn from its descriptor opened ahead.
void listed_files::read_first_block(record& listed, std::uint64_t tag, std::size_t asked) {
    listed.cached_only = look_ahead_policy::reads_cached_only(tag);
    if (records_.give_room(listed, asked)) {
        if (ring_->read(listed.descriptor.get(), listed.block.bytes, static_cast<unsigned>(asked),
                        listed.cached_only, tag)) {
            records_.move(listed, stage::reading);
            return;
        }
        records_.take_back_room(listed);
    }
    records_.move(listed, stage::ready);
}

void listed_files::block_read(record& listed, std::uint64_t tag, int result) {
    if (listed.cached_only && result == -EAGAIN) {
        // Not cached: read from the disk.
        policy_.read_ahead_found(false);
        listed.cached_only = false;
        if (!ring_->read(listed.descriptor.get(), listed.block.bytes,
                         static_cast<unsigned>(listed.block.asked), false, tag)) {
            records_.leave_to_its_turn(listed, turn_reason::given_up);
        }
        return;
    }
    if (result < 0) {
        // At its turn the plain read meets the failure again, or not.
        fail(listed, tag, -result, turn_reason::failed);
        return;
    }
    listed.block.count = static_cast<std::size_t>(result);
    records_.move(listed, stage::ready);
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
        policy_.narrow(records_.holding(0));
    }
    records_.leave_to_its_turn(listed, why);
    failed_at_ = std::min(failed_at_, tag);
    drop_from(tag + 1);
}

// Everything from tag on starts again: what was opened is closed and what was read let go,
// and a request in flight is let go when it completes.
void listed_files::drop_from(std::uint64_t tag) {
    for (std::size_t at = tag - records_.first_tag(); at < records_.size(); ++at) {
        record& listed = records_[at];
        if (listed.at == stage::looking || listed.at == stage::reading) {
            records_.move(listed, stage::dropped);
        } else if (listed.at != stage::dropped) {
            records_.let_go(listed);
        }
    }
}

// Waits until no request is in flight, or the ring is given up.
void listed_files::wait_for_requests() {
    while (ring_ != nullptr && ring_->in_flight() > 0 && wait()) {
        take_completions();
    }
}

// Whether a descriptor is held for the look-ahead: a file's ahead, the ring's, or the
// directory's that files are opened through.
bool listed_files::holds_anything() const {
    return ring_ != nullptr || descriptor_directory_.is_open() || records_.holding(0) > 0;
}

// Everything held ahead of the file at its turn is let go: the files opened ahead, the ring
// and the directory that files are opened through. Reading ahead sets out again where a file
// after this one is found not cached.
void listed_files::let_go_everything() {
    drop_from(records_.first_tag() + 1);
    wait_for_requests();
    ring_.reset();
    descriptor_directory_.reset();
    policy_.stop();
}

// Closes every descriptor held ahead of the file at its turn, waiting for opens in flight, or,
// with none held, the look-ahead's own; false when there was none to close.
bool listed_files::release_descriptors_ahead() {
    if (records_.holding(1) == 0) {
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
    policy_.narrow(records_.holding(0));
    drop_from(records_.first_tag() + 1);
    wait_for_requests();
    return true;
}

void listed_files::open(runtime::file_handle& list, runtime::file_handle& file) {
    record& current = records_.front();
    if (ring_ != nullptr) {
        open_looked();
    }
    // A look or a read in flight ends soon: neither opens a FIFO or waits for a writer.
    while (ring_ != nullptr && in_flight(current.at) && wait()) {
        take_completions();
    }
    struct stat now {};
    if (current.at == stage::ready && still_the_same(current, now)) {
        runtime::open_ahead(file, records_.hand_over_name(), std::move(current.descriptor),
                            records_.hand_over_block(), now);
    } else {
        // A name that leads into the process's own state sees only what the plain path holds.
        const bool own_state = current.why == turn_reason::own_state ||
                               (holds_anything() && leads_into_own_state(current.name));
        records_.leave_to_its_turn(current, current.why);
        if (own_state) {
            let_go_everything();
        }
        open_at_turn(list, file);
    }
    check();
}

// Opens by name, as the plain path does. Where the look-ahead may help, a file whose first page
// is not cached starts it at once, before this file's own read waits for the disk: one read
// of a byte from the cache, which costs less than a tenth of a small file's open and read.
void listed_files::open_at_turn(runtime::file_handle& list, runtime::file_handle& file) {
    open_by_name(file, records_.front().name, [this] { return release_descriptors_ahead(); });
    if (policy_.asks_at_turn(records_.first_tag()) && file.input().seekable()) {
        const runtime::cache_answer told =
            file.input().ask_cache_first_block(block_scanner::default_block_size);
        // Names are read on only for a file not cached, and a ring is set up only where one
        // follows it.
        if (told == runtime::cache_answer::missed) {
            read_names(list);
        }
        if (told != runtime::cache_answer::missed || records_.size() > 1) {
            take_cache_answer(told, list.input().bytes_left());
        }
        advance_records();
    }
}

// The ring is given up, and the names after open at their turn. Its reads in flight keep
// the room they were given (request_ring::give_up).
void listed_files::give_up(bool drain) noexcept {
    ring_->give_up(drain);
    ring_.reset();
    for (std::size_t at = 0; at < records_.size(); ++at) {
        if (in_flight(records_[at].at)) {
            // A read in flight holds the file itself, not its number.
            records_.let_go(records_[at]);
        }
    }
    policy_.forbid();
}

// The invariants, in debug builds: each request in flight belongs to a record in flight, and
// the records' counts are what they add up to.
void listed_files::check() const {
#ifndef NDEBUG
    std::size_t requests = 0;
    for (std::size_t at = 0; at < records_.size(); ++at) {
        requests += in_flight(records_[at].at) ? 1 : 0;
    }
    assert(ring_ == nullptr || requests == ring_->in_flight());
    records_.check();
#endif
}

} // namespace lorvane
