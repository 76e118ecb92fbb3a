// A later part's report, held until its turn: in memory while the run's share allows, then in
// a file that no name leads to under the temporary directory.
#pragma once

#include "runtime_services/descriptor.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace parallel {

// The memory that every held report of a run shares.
struct memory_share {
    std::size_t most = 0;
    std::size_t used = 0;
};

// Invariant: the report is memory_[0, before_file_), then the file's bytes, then the rest of
// memory_; bytes follow the file only once it has refused some.
class held_report {
  public:
    // share: the run's; directory: where the file is made once memory is used up.
    held_report(memory_share& share, std::string directory);
    held_report(held_report&& other) noexcept;
    held_report& operator=(held_report&&) = delete;
    held_report(const held_report&) = delete;
    held_report& operator=(const held_report&) = delete;
    ~held_report();

    // Holds bytes after those held before. False once the file has refused bytes (a full disk,
    // no such directory): what it refused is held in memory, and the caller takes no more
    // from the part until its turn, so that the part's process waits instead.
    bool hold(std::string_view bytes);

    // Writes what is held to descriptor, in order, and holds nothing after; the bytes written.
    // io_error, which names output, when a write fails.
    std::uint64_t write_out(int descriptor, std::string_view output);

    bool refused() const { return refused_; }
    std::size_t in_memory() const { return in_memory_; }

  private:
    std::size_t spill(std::string_view bytes);

    memory_share* share_;
    std::string directory_;
    std::deque<std::string> memory_;
    std::size_t in_memory_ = 0;
    std::size_t before_file_ = 0; // chunks of memory_ before the file's bytes
    runtime::owned_descriptor file_;
    off_t file_bytes_ = 0;
    bool refused_ = false;
};

// Writes bytes whole to descriptor; io_error, which names output, when a write fails.
void write_whole(int descriptor, std::string_view bytes, std::string_view output);

// Writes the first bytes of file whole to descriptor: by sendfile, or by reads and writes
// where the descriptor takes none (opened to append); io_error, which names output, when a
// write fails.
void send_whole(int descriptor, int file, std::uint64_t bytes, std::string_view output);

} // namespace parallel
