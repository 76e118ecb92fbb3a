// The list's names past the one the plain path read last, read with pread: the list's own
// position and buffer, and so every name the plain path reads, stay as a run that reads
// nothing ahead leaves them.
#pragma once

#include "runtime_services/input_file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lorvane {

// Invariant: begin <= end <= block_bytes, and block[begin, end) holds the list's bytes from
// the offset of the next name on.
class names_ahead {
  public:
    // Reads on from offset, where a name starts; what was read before is let go.
    void start_at(std::uint64_t offset);
    // The next name into name, without its line feed; false where the list ends as it stands
    // now, a read of it fails, or a name fills a block: the plain path meets each at its turn,
    // and start_at sets out again after it. list: seekable.
    bool next(runtime::input_file& list, std::string& name);

  private:
    bool fill(runtime::input_file& list);
    void check() const;

    std::unique_ptr<char[]> block_; // allocated at the first fill
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0; // the list's offset of block_[end_]
    bool stuck_ = false;       // a name fills the block
};

} // namespace lorvane
