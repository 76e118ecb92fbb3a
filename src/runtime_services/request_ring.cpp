// The kernel's ring of requests as the look-ahead uses it.
#include "request_ring.hpp"

#include "descriptor.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <utility>

namespace runtime {
namespace {

namespace calls = system_calls;

// An interrupt or EAGAIN comes once or twice; a request that keeps asking is given up.
constexpr int most_retries = 8;
// Each completion's wait as a ring is given up: beyond a slow disk's read, short beside a run.
constexpr int drain_wait_ms = 100;

// Room that the kernel was given for reads still in flight when a ring was given up: it may
// still be written, so it stays to the end of the run. A run gives its ring up at most once,
// with at most a full ring and the file at its turn in flight; a later run in the same process
// (tests) takes the places of the earlier one's.
void keep_for_the_kernel(aligned_bytes room) noexcept {
    static std::array<aligned_bytes, request_ring::most_depth + 1> kept;
    static std::size_t next = 0;
    kept[next] = std::move(room);
    next = (next + 1) % kept.size();
}

} // namespace

std::unique_ptr<request_ring> request_ring::open(unsigned depth, bool poller) {
    assert(depth <= most_depth);
    calls::ring* queue = calls::ring_open(depth, poller);
    if (queue == nullptr) {
        return nullptr;
    }
    std::unique_ptr<request_ring> made(new request_ring(queue));
    made->asked_.reserve(depth);
    return made;
}

request_ring::~request_ring() {
    give_up(false);
}

bool request_ring::look(const char* path, std::uint64_t tag) {
    request asked{tag, path, -1, nullptr, 0, false, 0};
    if (!post(asked)) {
        return false;
    }
    asked_.push_back(std::move(asked));
    check();
    return true;
}

bool request_ring::read(int descriptor, aligned_bytes& room, unsigned count, bool cached_only,
                        std::uint64_t tag) {
    request asked{tag, nullptr, descriptor, std::move(room), count, cached_only, 0};
    if (!post(asked)) {
        room = std::move(asked.room);
        return false;
    }
    asked_.push_back(std::move(asked));
    check();
    return true;
}

bool request_ring::post(const request& asked) {
    const bool queued = asked.path != nullptr
                            ? calls::ring_open_path(queue_, asked.path, asked.tag)
                            : calls::ring_read(queue_, asked.descriptor, asked.room.get(),
                                               asked.count, asked.cached_only, asked.tag);
    unsubmitted_ += queued ? 1 : 0;
    return queued;
}

bool request_ring::submit(std::size_t batch) {
    return (unsubmitted_ == 0 || unsubmitted_ < batch) || hand_over(false);
}

bool request_ring::wait() {
    return hand_over(true);
}

// Hands the queued requests to the kernel, again where a signal interrupts it; false where it
// refuses. What the kernel did not take stays queued for the next call.
bool request_ring::hand_over(bool wait) {
    int submitted = 0;
    for (int tries = 0; (submitted = calls::ring_submit(queue_, wait)) < 0; ++tries) {
        if (errno != EINTR || tries == most_retries) {
            return false;
        }
    }
    unsubmitted_ -= std::min(unsubmitted_, static_cast<std::size_t>(submitted));
    return true;
}

bool request_ring::next(completion& done) {
    calls::ring_completion got{};
    while (calls::ring_complete(queue_, got)) {
        const std::size_t at = find(got.tag);
        // A completion is of a request in flight.
        assert(at < asked_.size());
        if (at == asked_.size()) {
            continue;
        }
        request& asked = asked_[at];
        const bool missed_cache = asked.cached_only && got.result == -EAGAIN;
        if ((got.result == -EINTR || got.result == -EAGAIN) && !missed_cache) {
            if (++asked.retries <= most_retries) {
                if (post(asked)) {
                    continue;
                }
                got.result = no_room;
            } else {
                got.result = -EIO;
            }
        }
        done.tag = got.tag;
        done.result = got.result;
        done.look = asked.path != nullptr;
        done.room = std::move(asked.room);
        asked_.erase(asked_.begin() + static_cast<std::ptrdiff_t>(at));
        check();
        return true;
    }
    return false;
}

void request_ring::give_up(bool drain) noexcept {
    if (queue_ == nullptr) {
        return;
    }
    calls::ring_completion got{};
    while (drain && !asked_.empty() && calls::ring_wait(queue_, got, drain_wait_ms)) {
        const std::size_t at = find(got.tag);
        if (at < asked_.size()) {
            // A look's descriptor, which nothing else owns.
            const owned_descriptor found(asked_[at].path != nullptr ? got.result : -1);
            asked_.erase(asked_.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    for (request& asked : asked_) {
        keep_for_the_kernel(std::move(asked.room));
    }
    asked_.clear();
    unsubmitted_ = 0;
    calls::ring_close(queue_);
    queue_ = nullptr;
}

std::size_t request_ring::find(std::uint64_t tag) const {
    return static_cast<std::size_t>(
        std::find_if(asked_.begin(), asked_.end(),
                     [tag](const request& asked) { return asked.tag == tag; }) -
        asked_.begin());
}

void request_ring::check() const {
    assert(unsubmitted_ <= asked_.size());
}

} // namespace runtime
