// A file open for reading: what it is, and the bytes read from it that the caller has not taken.
#pragma once

#include "descriptor.hpp"
#include "memory.hpp"
#include "unbounded.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace runtime {

// Which file a descriptor is open on, by device and inode.
using file_identity = std::optional<std::pair<dev_t, ino_t>>;

// The identity of a regular file or pipe, which is what a report could read back; none for
// anything else.
file_identity identity_of(const struct stat& status);

// What a read of only cached bytes found: cached, the bytes; missed, they were not there yet;
// unknown, this file's file system cannot tell (/proc, sysfs); refused, the system cannot tell
// for any file.
enum class cache_answer { cached, missed, unknown, refused };

// A block read from the start of a file before its turn.
struct read_ahead {
    aligned_bytes bytes;   // asked bytes of room, and what a search may read past them
    std::size_t asked = 0; // what the read asked for
    std::size_t count = 0; // what it gave
};

// A file open for reading. Lines (line_input.cpp) take from the bytes held; blocks (read_block)
// take what is held first, then read straight into the caller's room. Both end by one rule: a
// read of nothing, or a short read that reaches the size a regular file had at open.
// Invariants: begin <= end <= capacity; what is held was read, so bytes_read >= end - begin.
class input_file {
  public:
    input_file() = default;
    input_file(input_file&& other) noexcept;
    input_file& operator=(input_file&&) = delete;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file() = default;

    // Takes descriptor, open on what status describes, as name.
    void take(owned_descriptor descriptor, std::string name, const struct stat& status);
    // Takes a descriptor of a kind not known, such as standard input: read to a read of nothing.
    void attach(int descriptor, std::string name);
    // Holds block, read from the descriptor's start, as the file's first bytes.
    void take_read_ahead(read_ahead block);
    // The block that take_read_ahead was given, where it holds the file whole and none of it
    // was taken: given away, so that it is searched where it was read; nothing otherwise.
    read_ahead take_whole_block();
    // Closes the descriptor and forgets what was held; its memory is kept for the next file.
    // The close's errno, or 0.
    int close() noexcept;

    const std::string& name() const { return name_; }
    // A regular file or block device: read_at reads again.
    bool seekable() const { return seekable_; }
    const file_identity& identity() const { return identity_; }

    // Up to into.size() bytes, 0 only at end of input; a refused read throws io_error.
    std::size_t read_block(std::span<char> into);
    // True when read_block has nothing more to give, which a short last read may already show.
    bool exhausted() const { return ended_ && begin_ == end_; }
    // Up to into.size() bytes at offset of a seekable file, fewer only where the file ends.
    std::size_t read_at(std::uint64_t offset, std::span<char> into);
    // The bytes a regular file had at open that are not yet taken; 0 when its size is unknown
    // or already passed.
    std::uint64_t bytes_left() const;
    // The offset of the next byte to take, for a file read from its start.
    std::uint64_t taken() const { return bytes_read_ - (end_ - begin_); }

    // Whether the page cache holds the file's first page; where it does not, the first block
    // bytes are read into it in the background. The file's position stays.
    cache_answer ask_cache_first_block(std::size_t block);

    // The bytes held and not yet taken.
    std::span<const char> held() const { return {buffer_.get() + begin_, end_ - begin_}; }
    void take_held(std::size_t count);
    // Reads more behind what is held; false once the file has ended.
    bool fill();

  private:
    void ensure_buffer();
    std::size_t read_descriptor(char* into, std::size_t count);
    bool ends_at_size(std::size_t got, std::size_t asked) const;
    void check() const;

    owned_descriptor descriptor_;
    std::string name_; // what failure messages call the file
    bool seekable_ = false;
    file_identity identity_;
    aligned_bytes buffer_; // bytes read and not yet taken; allocated on first use
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0; // buffer_[begin_, end_) is held
    std::size_t end_ = 0;
    bool ended_ = false;             // the file has no more bytes to give
    bool whole_block_ = false;       // buffer_ is a block read ahead that holds the file whole
    std::uint64_t size_at_open_ = 0; // a regular file's size when opened; 0 unknown
    std::uint64_t bytes_read_ = 0;   // bytes the reads have returned so far
};

} // namespace runtime
