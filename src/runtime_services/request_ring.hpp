// The kernel's ring of requests as the look-ahead uses it: looks and reads with a caller's
// tag, handed over a batch at a time, asked again where the kernel says so, and given up with
// the room its reads in flight were given kept to the end of the run.
#pragma once

#include "memory.hpp"
#include "system_calls.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace runtime {

// Invariants: unsubmitted <= in_flight; each request in flight is in asked_ once.
class request_ring {
  public:
    // A completion: for a look, the descriptor, the caller's from then on; for a read, the
    // count, with the room given back; or -errno: no_room where the kernel asked for the
    // request again and the queue had no room for it.
    struct completion {
        std::uint64_t tag = 0;
        int result = 0;
        bool look = false; // a look's, else a read's
        aligned_bytes room;
    };
    static constexpr int no_room = -ENOBUFS;

    // The most requests a ring holds: the look-ahead's reach at its widest.
    static constexpr unsigned most_depth = 128;

    // A ring with room for depth requests, at most most_depth; nullptr, with errno set, where
    // the system gives none. poller: the kernel's own thread takes the requests
    // (system_calls::ring_open), where the kernel allows one.
    static std::unique_ptr<request_ring> open(unsigned depth, bool poller);
    // Gives up what is still in flight, as give_up(false) does.
    ~request_ring();
    request_ring(const request_ring&) = delete;
    request_ring& operator=(const request_ring&) = delete;

    // Each queues one request; false where the queue has no room. look: path opened O_PATH,
    // no magic link passed (ring_open_path); path must stay as it is until the request
    // completes. read: up to count bytes at the descriptor's position into room, which is taken
    // only where the request is queued; cached_only: of cached bytes only (EAGAIN otherwise,
    // which is given back, not asked again).
    bool look(const char* path, std::uint64_t tag);
    bool read(int descriptor, aligned_bytes& room, unsigned count, bool cached_only,
              std::uint64_t tag);

    // Hands the queued requests to the kernel once at least batch are queued; false where the
    // kernel refuses, and the ring is then to be given up.
    bool submit(std::size_t batch);
    // Hands them over and waits for a completion; false where the kernel refuses.
    bool wait();
    // The next completion ready; false where none is. A request interrupted or told to try
    // again is asked again, so many times at most, and then completes with -EIO.
    bool next(completion& done);

    std::size_t in_flight() const { return asked_.size(); }
    // Whether a poller takes the requests, as open asked where the kernel allowed it.
    bool polled() const { return system_calls::ring_polled(queue_); }

    // Closes the ring. With drain, what completes within a short wait each is taken first,
    // its looks' descriptors closed; the kernel may still write into the room of reads in
    // flight after that, which is kept to the end of the run, and their looks' descriptors
    // stay open.
    void give_up(bool drain) noexcept;

  private:
    struct request {
        std::uint64_t tag;
        const char* path; // a look's; nullptr for a read
        int descriptor;
        aligned_bytes room;
        unsigned count;
        bool cached_only;
        int retries;
    };

    explicit request_ring(system_calls::ring* queue) : queue_(queue) {}
    bool post(const request& asked);
    bool hand_over(bool wait);
    std::size_t find(std::uint64_t tag) const;
    void check() const;

    system_calls::ring* queue_;
    std::vector<request> asked_; // in flight, queued or with the kernel
    std::size_t unsubmitted_ = 0;
};

} // namespace runtime
