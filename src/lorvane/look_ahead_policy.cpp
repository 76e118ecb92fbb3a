// When the look-ahead works and how far.
#include "look_ahead_policy.hpp"

#include "runtime_services/memory.hpp"

#include <algorithm>
#include <cassert>

namespace lorvane {
namespace {

// The run's own: the standard ones, the lists, the ring, the file at its turn; half the rest.
constexpr long descriptors_kept = 16;
// Fewer names ahead are not worth a ring.
constexpr std::size_t fewest_reach = 4;
// Batches of 1, 4, 8, 16, 32 took 1.63, 1.46, 1.26, 1.06, 1.01 x limit_queued, pages dropped.
constexpr std::size_t most_batch = 32;
// A small file whole; a larger one reads on at its turn, on the kernel's own read-ahead.
constexpr std::size_t first_block_most = std::size_t{128} << 10;
// The first blocks held ahead, in all: 8 and 6 MiB took 50 and 46 ms on 1,500 cold files of
// 64 KiB, at a peak of 17.5 and 15.6 MiB.
constexpr std::size_t bytes_ahead_most = std::size_t{6} << 20;
// One file in 16 asks, once warm: asking every file cost 3.6% on the many headers, warm.
constexpr std::uint64_t ask_cache_every = 16;
// A poller costs 1.7 ms to start and stop, and saved 4 us a cold file: 30 ms on 7,681 headers.
constexpr std::uint64_t poller_fewest_names = 512;
// Cached answers in a row that make a run warm again, where plain reads cost less.
constexpr std::size_t warm_after = 4;

std::size_t batch_for(std::size_t reach) {
    return std::max<std::size_t>(1, std::min(most_batch, reach / 2));
}

} // namespace

look_ahead_policy::look_ahead_policy(long descriptor_limit, bool seekable) {
    const long spare = (descriptor_limit - descriptors_kept) / 2;
    reach_ = spare < 0 ? 0 : std::min(most_reach, static_cast<std::size_t>(spare));
    batch_ = batch_for(reach_);
    allowed_ = seekable && reach_ >= fewest_reach;
    check();
}

bool look_ahead_policy::wants_poller(std::uint64_t bytes_left, std::size_t names,
                                     std::size_t name_bytes, int (*cpus)()) {
    // On one CPU, or a quota of one, the poller's spinning takes the search's own time: the
    // many headers took 148 ms with it against 135 without, under a quota of one CPU.
    return names > 0 && bytes_left * names / (name_bytes + names) >= poller_fewest_names &&
           cpus() >= 2;
}

bool look_ahead_policy::asks_at_turn(std::uint64_t tag) const {
    return allowed_ && !cold_ && (cached_in_row_ < warm_after || tag % ask_cache_every == 0);
}

bool look_ahead_policy::reads_cached_only(std::uint64_t tag) {
    return tag % ask_cache_every == 0;
}

bool look_ahead_policy::wants_to_set_out(runtime::cache_answer told) {
    switch (told) {
    case runtime::cache_answer::cached:
        ++cached_in_row_;
        return false;
    case runtime::cache_answer::unknown:
        return false;
    case runtime::cache_answer::refused:
        forbid();
        return false;
    case runtime::cache_answer::missed:
        return allowed_;
    }
    return false;
}

void look_ahead_policy::set_out() {
    assert(allowed_);
    cold_ = true;
    cached_in_row_ = 0;
}

void look_ahead_policy::read_ahead_found(bool cached) {
    if (!cached) {
        cached_in_row_ = 0;
    } else if (++cached_in_row_ >= warm_after) {
        cold_ = false;
    }
}

void look_ahead_policy::without_poller() {
    reach_ = std::min(reach_, most_reach_without_poller);
    batch_ = std::min(batch_, batch_for(reach_));
    check();
}

void look_ahead_policy::narrow(std::size_t held) {
    reach_ = std::min(reach_, held / 2);
    batch_ = std::min(batch_, batch_for(reach_));
    if (reach_ < fewest_reach) {
        forbid();
    }
    check();
}

std::size_t look_ahead_policy::first_block_bytes(std::uint64_t size) {
    const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(size, first_block_most));
    return std::min(runtime::round_up(whole + 1, runtime::page_size), first_block_most);
}

bool look_ahead_policy::fits_ahead(std::size_t held, std::size_t asked) {
    return held + asked <= bytes_ahead_most;
}

void look_ahead_policy::check() const {
    assert(batch_ >= 1 && batch_ <= std::max<std::size_t>(1, reach_ / 2));
    assert(!cold_ || allowed_);
}

} // namespace lorvane
