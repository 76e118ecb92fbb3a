// The buffer a listed file is read into: fill, keep, grow.
#include "line_buffer.hpp"

#include "hit_line.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace lorvane {
namespace {

// count bytes, and hit_line_overread past them, so that a hit line's copy may read whole words.
aligned_bytes allocate_with_overread(std::size_t count) {
    return runtime::allocate_aligned(count + hit_line_overread);
}

} // namespace

line_buffer::line_buffer(std::size_t normal_capacity, std::size_t alignment)
    : normal_capacity_(normal_capacity), alignment_(alignment) {
    assert(alignment_ != 0 && (alignment_ & (alignment_ - 1)) == 0);
    assert(alignment_ <= normal_capacity_);
}

// Room for a whole block is left even after keep_from has kept pattern_size - 1 bytes and put them
// up to alignment - 1 bytes in. Block size 10 and pattern size 3, with pages larger than that:
// alignment 8, 13 rounded up to 16, capacity 24; at most 7 + 2 bytes are taken, so 15 stay free.
line_buffer line_buffer::for_blocks(std::size_t block_size, std::size_t pattern_size) {
    const std::size_t alignment = std::bit_floor(std::min(block_size, page_size));
    const std::size_t block = std::max(block_size, pattern_size);
    return line_buffer(runtime::round_up(block + pattern_size, alignment) + alignment, alignment);
}

aligned_bytes line_buffer::room_for(std::size_t capacity) {
    return allocate_with_overread(capacity);
}

void line_buffer::restart() {
    if (spare_) {
        data_ = std::move(spare_);
        capacity_ = normal_capacity_;
    }
    if (capacity_ != normal_capacity_) {
        data_ = allocate_with_overread(normal_capacity_);
        capacity_ = normal_capacity_;
    }
    start_ = end_ = line_feed_free_ = 0;
    offset_ = 0;
    input_ended_ = false;
    check();
}

void line_buffer::adopt(runtime::read_ahead block) {
    assert(end_ == 0 && offset_ == 0 && !spare_ && block.count <= block.asked);
    spare_ = std::move(data_);
    data_ = std::move(block.bytes);
    capacity_ = block.asked;
    end_ = block.count;
    input_ended_ = true;
    check();
}

// False means that no byte was added, because the buffer is full or the read gave none;
// input_ended_ tells the end of input apart, and may be set by a read that did add bytes.
bool line_buffer::fill(runtime::file_handle& file) {
    if (full()) {
        return false;
    }
    const std::size_t got = file.input().read_block({data_.get() + end_, capacity_ - end_});
    end_ += got;
    input_ended_ = file.input().exhausted();
    check();
    return got != 0;
}

// Moves no bytes: start_ and offset_ advance by the same amount, so they still agree modulo the
// alignment.
void line_buffer::drop_to(std::size_t from) {
    assert(start_ <= from && from <= end_);
    offset_ += from - start_;
    start_ = from;
    line_feed_free_ = std::max(line_feed_free_, from);
    check();
}

void line_buffer::keep_from(std::size_t from) {
    assert(start_ <= from && from <= end_);
    const std::size_t rest = end_ - from;
    // The max comes before the subtraction, which would wrap when the mark lies before from.
    const std::size_t known_free = std::max(line_feed_free_, from) - from;
    // With alignment 8, start_ 3, offset_ 11 and from 21, offset_ becomes 29 and the kept bytes
    // move from index 21 to 5.
    offset_ += from - start_;
    // Index and offset agree modulo the alignment, so front <= from.
    const std::size_t front = static_cast<std::size_t>(offset_ % alignment_);
    assert(front <= from);
    if (capacity_ != normal_capacity_ && front + rest <= normal_capacity_) {
        aligned_bytes data = allocate_with_overread(normal_capacity_);
        std::memcpy(data.get() + front, data_.get() + from, rest);
        data_ = std::move(data);
        capacity_ = normal_capacity_;
    } else {
        // The two ranges may overlap here, so memcpy would not do.
        std::memmove(data_.get() + front, data_.get() + from, rest);
    }
    start_ = front;
    end_ = front + rest;
    line_feed_free_ = front + known_free;
    check();
}

// The bytes keep their indices, so start_, end_ and line_feed_free_ stay valid; a failed
// allocation leaves the old buffer whole.
void line_buffer::grow() {
    const std::size_t capacity = 2 * capacity_;
    aligned_bytes data = allocate_with_overread(capacity);
    std::memcpy(data.get() + start_, data_.get() + start_, end_ - start_);
    data_ = std::move(data);
    capacity_ = capacity;
    check();
}

// The caller must have searched up to to: later searches start at this mark, and would miss a line
// feed before it.
void line_buffer::no_line_feed_before(std::size_t to) {
    assert(to <= end_);
    line_feed_free_ = std::max(line_feed_free_, to);
    check();
}

void line_buffer::check() const {
    assert(capacity_ >= normal_capacity_ || (spare_ && input_ended_));
    assert(start_ <= line_feed_free_ && line_feed_free_ <= end_ && end_ <= capacity_);
    assert(start_ % alignment_ == offset_ % alignment_);
}

} // namespace lorvane
