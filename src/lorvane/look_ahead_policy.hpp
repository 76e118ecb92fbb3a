// When the look-ahead works and how far: warm or cold by what the page cache answers, the
// reach and the batch by the descriptors the process may hold, and the room of first blocks.
#pragma once

#include "runtime_services/input_file.hpp"
#include "runtime_services/request_ring.hpp"

#include <cstddef>
#include <cstdint>

namespace lorvane {

// Invariants: 1 <= batch <= max(1, reach / 2); cold only where allowed.
class look_ahead_policy {
  public:
    // With a poller, pages dropped, 64, 128 and 256 files in flight took 132, 107 and 114 ms
    // on the many headers, 35, 31 and 42 on 2,000 of them.
    static constexpr std::size_t most_reach = runtime::request_ring::most_depth;
    // Without one, the program's own calls carry the requests out, and 256 in flight took 142
    // ms where 64 took 133.
    static constexpr std::size_t most_reach_without_poller = 64;

    // descriptor_limit: the process's soft limit; seekable: whether the list can be read
    // ahead, which a pipe cannot, its writer sending the next name only once this one is done.
    look_ahead_policy(long descriptor_limit, bool seekable);

    // How many names after the one at its turn are read and looked at ahead.
    std::size_t reach() const { return reach_; }
    // Requests handed to the kernel in one call.
    std::size_t batch() const { return batch_; }
    // Whether the ring's requests are to be carried out by a kernel thread of their own, beside
    // the search: where enough names are left to pay for the thread, and the process may run
    // on two whole CPUs or more (cpus, asked only then). bytes_left: the list's bytes that the
    // plain path has not read; names and name_bytes: those read ahead, whose mean length
    // counts the names left.
    static bool wants_poller(std::uint64_t bytes_left, std::size_t names, std::size_t name_bytes,
                             int (*cpus)());
    // Whether the list, the limits and the ring still allow reading ahead.
    bool allowed() const { return allowed_; }
    // Whether files are found missing from the cache, so that names are read ahead.
    bool cold() const { return cold_; }

    // Whether the file at its turn, the list's name numbered tag, asks the cache about its
    // first block, by a read of one byte that costs a tenth of a small file's open and read:
    // every one until a few in a row were cached, then one in so many.
    bool asks_at_turn(std::uint64_t tag) const;
    // Whether the read ahead of the name numbered tag takes only cached bytes first, which
    // costs a round trip where it misses: one in so many.
    static bool reads_cached_only(std::uint64_t tag);
    // Takes what the cache answered of the file at its turn; true where reading ahead is to
    // set out, which then needs a ring.
    bool wants_to_set_out(runtime::cache_answer told);
    // Files are read ahead from now on.
    void set_out();
    // What a read ahead of cached bytes only found: cached ones in a row make the run warm
    // again, where plain reads cost less than the ring; a miss starts the count again.
    void read_ahead_found(bool cached);
    // The ring is set up without a poller: the reach narrows to most_reach_without_poller.
    void without_poller();
    // Reading ahead stops until a file at its turn is found not cached.
    void stop() { cold_ = false; }
    // Reading ahead stops for the rest of the run: the ring failed or was refused.
    void forbid() { allowed_ = cold_ = false; }
    // Short of descriptors: the reach narrows to half of held, what the limit allowed; too few
    // end reading ahead.
    void narrow(std::size_t held);

    // The bytes a first block asks for, of a file of size bytes: the file whole and one byte
    // more, so that a short read shows its end, in whole pages, within the cap.
    static std::size_t first_block_bytes(std::uint64_t size);
    // Whether a first block of asked bytes fits beside the held bytes of those ahead.
    static bool fits_ahead(std::size_t held, std::size_t asked);

  private:
    void check() const;

    std::size_t reach_ = 0;
    std::size_t batch_ = 1;
    bool allowed_ = false;
    bool cold_ = false;
    std::size_t cached_in_row_ = 0; // files asked in a row that found their pages cached
};

} // namespace lorvane
