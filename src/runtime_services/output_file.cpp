// A file open for writing, and the service's writes: put, put_line, new_line.
#include "output_file.hpp"

#include "failures.hpp"
#include "system_calls.hpp"
#include "text_io.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

namespace runtime {
namespace {

// Output gathers into writes this large: larger ones measured no faster to a file or a pipe.
constexpr std::size_t output_buffer_size = std::size_t{256} << 10;

} // namespace

// The moved-from file is closed and holds nothing.
output_file::output_file(output_file&& other) noexcept
    : descriptor_(std::move(other.descriptor_)), name_(std::move(other.name_)),
      identity_(std::exchange(other.identity_, std::nullopt)), buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)), pending_(std::exchange(other.pending_, 0)),
      line_buffered_(std::exchange(other.line_buffered_, false)) {}

// A descriptor held from before is closed first, its pending output dropped and any close error
// ignored; a buffer already allocated is kept for the new file.
void output_file::attach(int descriptor, std::string name, file_identity identity) {
    close_unwritten();
    descriptor_.reset(descriptor);
    name_ = std::move(name);
    identity_ = identity;
    line_buffered_ = system_calls::isatty(descriptor) == 1;
}

void output_file::ensure_buffer() {
    if (!buffer_) {
        capacity_ = output_buffer_size;
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_ + output_overrun);
    }
}

void output_file::write_all(const char* bytes, std::size_t count) {
    while (count > 0) {
        // A write may take only part of the bytes: of 100 with 60 written, the next turn offers
        // the last 40. After EINTR the same bytes are offered again.
        const ssize_t written = system_calls::write(descriptor_.get(), bytes, count);
        if (written > 0) {
            bytes += written;
            count -= static_cast<std::size_t>(written);
        } else if (written == 0) {
            // A write that takes nothing sets no errno and could repeat for ever, so it is
            // reported as a full device.
            throw io_error(reason(name_, ENOSPC));
        } else if (errno != EINTR) {
            throw io_error(reason(name_, errno));
        }
    }
}

void output_file::flush() {
    // Zeroed before the write, so that after a failure a later flush does not send the same bytes
    // again. With no buffer yet the count is 0 and the null pointer is not read.
    const std::size_t pending = std::exchange(pending_, 0);
    write_all(buffer_.get(), pending);
}

void output_file::close() {
    try {
        flush();
    } catch (...) {
        // The descriptor is released even though the flush failed; the flush's error is the one
        // thrown, and the close's own is dropped.
        close_unwritten();
        throw;
    }
    // A file system may report a failed write only here.
    if (const int error = close_unwritten()) {
        throw io_error(reason(name_, error));
    }
}

int output_file::close_unwritten() noexcept {
    pending_ = 0;
    return descriptor_.reset();
}

void output_file::put(text bytes) {
    ensure_buffer();
    // Subtracting cannot wrap, as pending never exceeds capacity. With 262,000 of 262,144 bytes
    // pending, a text of 144 still fits; one of 200 flushes first and is then copied; one of
    // 262,144 or more goes out after the flush without a copy, which keeps the order of the
    // output.
    if (bytes.size() > capacity_ - pending_) {
        flush();
        if (bytes.size() >= capacity_) {
            write_all(bytes.data(), bytes.size());
            return;
        }
    }
    std::memcpy(buffer_.get() + pending_, bytes.data(), bytes.size());
    pending_ += bytes.size();
}

void output_file::new_line(int spacing) {
    for (int line = 0; line < spacing; ++line) {
        put("\n");
    }
    // One flush serves all the line feeds: a spacing of 3 reaches the terminal in one write.
    if (line_buffered_) {
        flush();
    }
}

char* output_file::room(std::size_t count) {
    ensure_buffer();
    if (count > capacity_ || line_buffered_) {
        return nullptr;
    }
    // After the flush the whole capacity is free, and count was found above to be no larger.
    if (count > capacity_ - pending_) {
        flush();
    }
    char* const claimed = buffer_.get() + pending_;
    // The bytes count as output before the caller has filled them, so a flush in between would
    // write whatever the buffer held.
    pending_ += count;
    return claimed;
}

std::span<char> output_file::free_room() {
    ensure_buffer();
    if (line_buffered_) {
        return {};
    }
    // Nothing is flushed here, so a full buffer gives an empty span too. The span starts at
    // pending_, so a put, room or flush before used leaves it out of step.
    return {buffer_.get() + pending_, capacity_ - pending_};
}

void output_file::used(std::size_t count) {
    // Checked only in builds with asserts; a larger count would break the invariant and make the
    // subtraction in put and room wrap.
    assert(count <= capacity_ - pending_);
    pending_ += count;
}

void put(file_handle& file, text item) {
    file.output().put(item);
}

void put(text item) {
    put(current_output(), item);
}

void put_line(text item) {
    put(item);
    new_line();
}

void new_line(file_handle& file, int spacing) {
    file.output().new_line(spacing);
}

void new_line(int spacing) {
    new_line(current_output(), spacing);
}

} // namespace runtime
