// The bytes of one file held for searching, read in blocks that land aligned like the file.
#pragma once

#include "runtime_services/memory.hpp"
#include "runtime_services/text_io.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lorvane {

using runtime::aligned_bytes;
using runtime::page_size;

// A view of a file: data[start, end) is read and not yet searched through, placed so that a
// byte's index and its file offset agree modulo the alignment. Reads fill it from end to
// capacity; what is kept moves to the front; an unseekable file's long line makes it grow.
class line_buffer {
  public:
    // alignment: a power of two, at most normal_capacity.
    line_buffer(std::size_t normal_capacity, std::size_t alignment);

    // The buffer for reads of block_size bytes and a pattern of pattern_size: aligned to a page,
    // or to the largest power of two in a tiny block; room for a block no smaller than the
    // pattern behind a hit's straddling bytes, wherever the alignment puts them, so that each
    // fill of a long line reads at least as many new bytes as it keeps, and no byte is
    // searched more than twice.
    static line_buffer for_blocks(std::size_t block_size, std::size_t pattern_size);

    // Room for a block of capacity bytes that adopt can take: aligned, with the overread's.
    static aligned_bytes room_for(std::size_t capacity);

    // Empty, at the normal capacity, at a file's first byte.
    void restart();
    // Searches block, a file's first bytes that hold it whole, where they were read: its
    // room, from room_for, is the buffer until restart. Given just after restart.
    void adopt(runtime::read_ahead block);

    // Reads what fits behind end; false when the read gave nothing. A full buffer is not read:
    // a read into no room would look like the file's end.
    bool fill(runtime::file_handle& file);

    // Drops data[start, from): they are searched. The index of the rest stays where it is.
    void drop_to(std::size_t from);

    // Drops data[start, from) and moves the rest to the front, to the index that matches its
    // offset; a grown capacity goes back to the normal one once the rest fits it.
    void keep_from(std::size_t from);

    // Doubles the capacity, each byte kept at its index: an unseekable file's line is held.
    void grow();

    // Says that data[start, to) holds no line feed; to <= end.
    void no_line_feed_before(std::size_t to);

    const char* data() const { return data_.get(); }
    std::size_t start() const { return start_; }
    std::size_t end() const { return end_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t normal_capacity() const { return normal_capacity_; } // what restart gives
    std::size_t line_feed_free() const { return line_feed_free_; }
    std::uint64_t offset() const { return offset_; }
    bool input_ended() const { return input_ended_; }
    bool full() const { return end_ == capacity_; }

  private:
    // The invariants below, asserted in debug builds after each change.
    void check() const;

    std::size_t normal_capacity_; // what restart gives, and keep_from goes back to
    std::size_t alignment_;       // a power of two: a page, or less for tests' tiny blocks
    aligned_bytes data_;          // capacity_ bytes and the overread's
    aligned_bytes spare_;         // the normal buffer while a block adopted is searched
    // >= normal_capacity_ once restarted, more while a line grows; a block adopted's own,
    // which holds its file whole.
    std::size_t capacity_ = 0;
    std::size_t start_ = 0; // where the search goes on: a line start, or inside a long line
    std::size_t end_ = 0;   // start_ <= end_ <= capacity_
    std::size_t line_feed_free_ = 0; // data_[start_, line_feed_free_) holds none; <= end_
    std::uint64_t offset_ = 0;       // file offset of data_[start_], = start_ mod alignment_
    bool input_ended_ = false;       // the file has no more bytes to give
};

} // namespace lorvane
