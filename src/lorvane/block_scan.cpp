// The fast scan of one listed file: blocks in, hit lines out.
#include "block_scan.hpp"

#include "runtime_services/failures.hpp"
#include "search/line_bounds.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

namespace lorvane {
namespace {

using runtime::file_handle;
using runtime::text;

// Runs read, a read of the hit line numbered number that the report has begun: its failure
// says that the report ends inside that line.
template <typename Read> void read_inside_hit_line(const line_number& number, Read&& read) {
    try {
        read();
    } catch (const runtime::io_error& failure) {
        text digits = number.image();
        digits.remove_suffix(1);
        digits.remove_prefix(digits.find_first_not_of(' '));
        throw runtime::io_error(std::string(failure.message()) + " (the report ends inside line " +
                                std::string(digits) + ")");
    }
}

// Writes the long hit line's number and its start, length bytes of a seekable file from
// offset from, which the scan no longer holds. Bytes read back must be the line's bytes as
// searched: as many, and none a line feed, or the report would show lines never searched.
void put_long_line_start(file_handle& data_file, std::uint64_t from, std::uint64_t length,
                         const line_number& number, file_handle& out) {
    // Memory first, so that a failure to get it cuts no line.
    const aligned_bytes copy = length == 0 ? aligned_bytes()
                                           : runtime::allocate_aligned(std::min<std::uint64_t>(
                                                 length, block_scanner::copy_block_size));
    runtime::put(out, number.image());
    while (length > 0) {
        const std::size_t part = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, block_scanner::copy_block_size));
        read_inside_hit_line(number, [&] {
            if (data_file.input().read_at(from, {copy.get(), part}) < part ||
                std::memchr(copy.get(), '\n', part) != nullptr) {
                throw runtime::io_error(data_file.input().name() +
                                        ": the file changed while it was read");
            }
        });
        runtime::put(out, text(copy.get(), part));
        from += part;
        length -= part;
    }
}

} // namespace

block_scanner::block_scanner(const runtime::unbounded_string& pattern,
                             const search::search_kernels& kernels, std::size_t block_size)
    : needle_(pattern.empty() ? search::needle{} : search::prepare_needle(pattern)),
      kernels_(kernels), buffer_(line_buffer::for_blocks(block_size, pattern.size())) {}

void block_scanner::scan(file_handle& data_file, file_handle& out) {
    if (needle_.bytes.empty()) {
        // The empty pattern is refused at the file's first line, before that line is read.
        if (!runtime::end_of_file(data_file)) {
            runtime::index({}, needle_.bytes);
        }
        return;
    }
    buffer_.restart();
    // A small file read ahead is searched where it was read.
    if (runtime::read_ahead whole = data_file.input().take_whole_block(); whole.bytes) {
        buffer_.adopt(std::move(whole));
    }
    lines_before_ = line_number();
    search_ = search::fresh_search_state();
    for (;;) {
        // A full buffer is searched first.
        if (!buffer_.input_ended()) {
            buffer_.fill(data_file);
        }
        const std::size_t region_end = complete_lines_end();
        if (region_end == buffer_.start()) {
            if (buffer_.input_ended()) {
                return;
            }
            buffer_.no_line_feed_before(buffer_.end());
            if (buffer_.full()) {
                take_long_line(data_file, out);
            }
            continue;
        }
        search_complete_lines(region_end, out);
        if (buffer_.input_ended()) {
            return;
        }
        buffer_.keep_from(region_end);
        buffer_.no_line_feed_before(buffer_.end()); // a partial line is all that is left
    }
}

// Where the buffer's complete lines end: after its last line feed, or at the end of input,
// where a last line needs none. The buffer's start when it holds no complete line.
std::size_t block_scanner::complete_lines_end() const {
    if (buffer_.input_ended()) {
        return buffer_.end();
    }
    const char* data = buffer_.data();
    const void* last =
        memrchr(data + buffer_.line_feed_free(), '\n', buffer_.end() - buffer_.line_feed_free());
    return last ? static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1
                : buffer_.start();
}

void block_scanner::search_complete_lines(std::size_t region_end, file_handle& out) {
    const text region(buffer_.data(), region_end);
    line_number& lines = lines_before_; // lines that end before region[from]
    std::size_t from = buffer_.start(); // a line start, where the search goes on
    // Hit lines taken from the kernel at a time: enough that a call costs little for each.
    constexpr std::size_t hits_at_once = 256;
    search::line_hit hits[hits_at_once];
    while (from < region_end) {
        const text rest = region.substr(from);
        const search::lines_found found =
            kernels_.find_lines(needle_, rest, search_, hits, hits_at_once);
        std::size_t counted = 0; // lines of rest added to the number so far
        std::span<char> room = out.output().free_room();
        std::size_t used = 0; // of room
        for (std::size_t hit = 0; hit < found.count; ++hit) {
            lines.advance(hits[hit].line_feeds + 1 - counted);
            counted = hits[hit].line_feeds + 1;
            const text line = rest.substr(hits[hit].start, hits[hit].end - hits[hit].start);
            const std::size_t size = hit_line_size(lines, line);
            if (size <= room.size() - used) [[likely]] {
                used = static_cast<std::size_t>(
                    write_hit_line(room.data() + used, lines, line, true) - room.data());
                continue;
            }
            out.output().used(used);
            put_hit_line(out, lines, line);
            room = out.output().free_room();
            used = 0;
        }
        out.output().used(used);
        lines.advance(found.lines - counted);
        from += found.resume;
    }
    // The searched lines go; what the buffer holds from region_end on is still unsearched.
    buffer_.drop_to(region_end);
}

// The buffer is full and holds one line's start. Reads on to that line's end, keeping only
// the bytes that a hit may straddle; a hit's line is copied out, its start read again.
void block_scanner::take_long_line(file_handle& data_file, file_handle& out) {
    if (!data_file.input().seekable()) {
        buffer_.grow();
        return;
    }
    const std::uint64_t line_start = buffer_.offset();
    line_number number = lines_before_;
    number.advance(1);
    const std::size_t straddle = needle_.bytes.size() - 1;
    bool hit = false;
    for (;;) {
        const char* data = buffer_.data();
        const std::size_t stop =
            search::line_bounds::line_end(text(data, buffer_.end()), buffer_.line_feed_free());
        const bool line_ends = stop < buffer_.end();
        buffer_.no_line_feed_before(stop);
        const text searched(data + buffer_.start(), stop - buffer_.start());
        if (!hit && kernels_.find(needle_, searched, search_).offset < searched.size()) {
            hit = true;
            put_long_line_start(data_file, line_start, buffer_.offset() - line_start, number, out);
        }
        if (hit) {
            runtime::put(out, searched);
        }
        if (line_ends) {
            finish_line(hit, out);
            buffer_.keep_from(stop + 1);
            return;
        }
        buffer_.keep_from(buffer_.end() - (hit ? 0 : std::min(straddle, searched.size())));
        bool more = false;
        if (hit) {
            read_inside_hit_line(number, [&] { more = buffer_.fill(data_file); });
        } else {
            more = buffer_.fill(data_file);
        }
        if (!more) {
            finish_line(hit, out);
            buffer_.keep_from(buffer_.end());
            return;
        }
    }
}

void block_scanner::finish_line(bool hit, file_handle& out) {
    if (hit) {
        runtime::new_line(out);
    }
    lines_before_.advance(1);
}

} // namespace lorvane
