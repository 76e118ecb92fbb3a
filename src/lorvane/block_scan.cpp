#include "block_scan.hpp"

#include "hit_line.hpp"
#include "line_walk.hpp"

#include <algorithm>
#include <cstring>

namespace lorvane {
namespace {

using runtime::file_handle;
using runtime::text;

// Larger than the output buffer, so that each block is written without a copy.
constexpr std::size_t copy_block_size = std::size_t{1} << 20;

// Writes length bytes of a seekable file from offset from: the start of a long hit line that
// the scan no longer holds.
void copy_from_file(file_handle& data_file, std::uint64_t from, std::uint64_t length,
                    file_handle& out) {
    const auto copy = std::make_unique<char[]>(copy_block_size);
    while (length > 0) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, copy_block_size));
        runtime::read_at(data_file, from, {copy.get(), part});
        runtime::put(out, text(copy.get(), part));
        from += part;
        length -= part;
    }
}

} // namespace

block_scanner::block_scanner(const runtime::unbounded_string& pattern,
                             const runtime::search_kernels& kernels, std::size_t block_size)
    : pattern_(pattern),
      needle_(pattern.empty() ? runtime::needle{} : runtime::prepare_needle(pattern)),
      kernels_(kernels) {
    // Room for more than a hit's straddling bytes, whatever the pattern's length.
    buffer_.capacity = std::max(block_size, 2 * pattern.size());
    buffer_.data = std::make_unique<char[]>(buffer_.capacity);
}

void block_scanner::scan(file_handle& data_file, file_handle& out) {
    if (pattern_.empty()) {
        // The walk refuses the empty pattern at the file's first line, if it has one.
        walk_lines(data_file, pattern_, out);
        return;
    }
    buffer_.end = buffer_.line_feed_free = 0;
    buffer_.offset = 0;
    buffer_.lines_before = 0;
    buffer_.input_ended = false;
    for (;;) {
        if (!buffer_.input_ended) {
            fill(data_file);
        }
        const std::size_t region_end = complete_lines_end();
        if (region_end == 0) {
            if (buffer_.input_ended) {
                return;
            }
            buffer_.line_feed_free = buffer_.end;
            if (buffer_.end == buffer_.capacity) {
                take_long_line(data_file, out);
            }
            continue;
        }
        search_complete_lines(region_end, out);
        if (buffer_.input_ended) {
            return;
        }
        discard(region_end);
        buffer_.line_feed_free = buffer_.end;
    }
}

bool block_scanner::fill(file_handle& data_file) {
    const std::size_t got = runtime::read_some(
        data_file, {buffer_.data.get() + buffer_.end, buffer_.capacity - buffer_.end});
    buffer_.end += got;
    buffer_.input_ended = got == 0;
    return got != 0;
}

// Where the buffer's complete lines end: after its last line feed, or at the end of input,
// where a last line needs none. 0 when it holds no complete line.
std::size_t block_scanner::complete_lines_end() const {
    if (buffer_.input_ended) {
        return buffer_.end;
    }
    const char* data = buffer_.data.get();
    const std::size_t unknown = buffer_.end - buffer_.line_feed_free;
    if (std::memchr(data + buffer_.line_feed_free, '\n', unknown) == nullptr) {
        return 0;
    }
    std::size_t end = buffer_.end;
    while (data[end - 1] != '\n') {
        --end;
    }
    return end;
}

void block_scanner::search_complete_lines(std::size_t region_end, file_handle& out) {
    const text region(buffer_.data.get(), region_end);
    std::int64_t lines = buffer_.lines_before; // lines that end before region[from]
    std::size_t from = 0;                      // a line start, where the search goes on
    while (from < region_end) {
        const runtime::find_result found = kernels_.find(needle_, region.substr(from));
        lines += static_cast<std::int64_t>(found.line_feeds);
        const std::size_t hit = from + found.offset;
        if (hit == region_end) {
            break;
        }
        // With no line feed before the hit, its line starts where the search did.
        std::size_t start = from;
        if (found.line_feeds > 0) {
            for (start = hit; region[start - 1] != '\n'; --start) {
            }
        }
        const std::size_t after = hit + needle_.bytes.size();
        const void* line_feed = std::memchr(region.data() + after, '\n', region_end - after);
        const std::size_t stop =
            line_feed
                ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - region.data())
                : region_end;
        ++lines;
        put_hit_line(out, lines, region.substr(start, stop - start));
        from = stop + 1;
    }
    buffer_.lines_before = lines;
}

void block_scanner::discard(std::size_t count) {
    std::memmove(buffer_.data.get(), buffer_.data.get() + count, buffer_.end - count);
    buffer_.end -= count;
    buffer_.offset += count;
}

// The buffer is full and holds one line's start. Reads on to that line's end, keeping only
// the bytes that a hit may straddle; a hit's line is copied out, its start read again.
void block_scanner::take_long_line(file_handle& data_file, file_handle& out) {
    if (!data_file.seekable) {
        grow();
        return;
    }
    const std::uint64_t line_start = buffer_.offset;
    const std::size_t straddle = needle_.bytes.size() - 1;
    bool hit = false;
    for (;;) {
        const char* data = buffer_.data.get();
        const void* line_feed =
            std::memchr(data + buffer_.line_feed_free, '\n', buffer_.end - buffer_.line_feed_free);
        const std::size_t stop =
            line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - data)
                      : buffer_.end;
        if (!hit && kernels_.find(needle_, text(data, stop)).offset < stop) {
            hit = true;
            put_hit_start(out, buffer_.lines_before + 1);
            copy_from_file(data_file, line_start, buffer_.offset - line_start, out);
        }
        if (hit) {
            runtime::put(out, text(data, stop));
        }
        if (line_feed) {
            finish_line(hit, out);
            discard(stop + 1);
            buffer_.line_feed_free = 0;
            return;
        }
        discard(buffer_.end - (hit ? 0 : std::min(straddle, buffer_.end)));
        buffer_.line_feed_free = buffer_.end;
        if (!fill(data_file)) {
            finish_line(hit, out);
            buffer_.end = 0;
            return;
        }
    }
}

void block_scanner::finish_line(bool hit, file_handle& out) {
    if (hit) {
        runtime::new_line(out);
    }
    ++buffer_.lines_before;
}

void block_scanner::grow() {
    const std::size_t capacity = 2 * buffer_.capacity;
    auto data = std::make_unique<char[]>(capacity);
    std::memcpy(data.get(), buffer_.data.get(), buffer_.end);
    buffer_.data = std::move(data);
    buffer_.capacity = capacity;
}

} // namespace lorvane
