// Whole lines of any length read into and written from unbounded strings.
#include "ustrings.hpp"

#include "runtime_services/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace ustrings {

// A line this long takes room for what is left of its file, up to sixteen times its length so
// far, when it fills its room: doubling touched twice the line's size in fresh pages, and a 16
// MiB search string took longer to fault in than to search with. Pages of the room are touched
// only as the line fills them; room of more than the line again is given back at its end.
constexpr std::size_t long_line = std::size_t{1} << 20;
constexpr std::size_t most_room_per_byte = 16;

void take_room(unbounded_string& line, std::uint64_t bytes_left) {
    const std::uint64_t more =
        std::min<std::uint64_t>(bytes_left, most_room_per_byte * line.size());
    try {
        line.reserve(line.size() + static_cast<std::size_t>(more));
    } catch (const std::bad_alloc&) {
        // Refused at once, as under a tight address-space limit: the line grows as usual.
        return;
    }
    // The string's own memory: the advice may outlive it where the heap reuses its pages,
    // which changes only how they fault in.
    runtime::take_huge_pages(line.data() + line.size(), line.capacity() - line.size());
}

unbounded_string more_input(file_handle& file) {
    unbounded_string rest;
    char chunk[chunk_length];
    for (;;) {
        const std::size_t count = runtime::get_line(file, chunk);
        rest += runtime::to_unbounded_string(runtime::text(chunk, count));
        // A full chunk leaves the line feed unread: the line may go on.
        if (count < chunk_length) {
            if (rest.size() >= long_line && rest.capacity() > 2 * rest.size()) {
                rest.shrink_to_fit();
            }
            return rest;
        }
        if (rest.size() >= long_line && rest.capacity() - rest.size() < chunk_length) {
            take_room(rest, file.input().bytes_left());
        }
    }
}

void get_line(file_handle& file, unbounded_string& target) {
    target = more_input(file);
}

void get_line(unbounded_string& target) {
    get_line(runtime::current_input(), target);
}

void put(file_handle& file, const unbounded_string& item) {
    runtime::put(file, runtime::to_string(item));
}

void put(const unbounded_string& item) {
    put(runtime::current_output(), item);
}

void put_line(file_handle& file, const unbounded_string& item) {
    put(file, item);
    runtime::new_line(file);
}

void put_line(const unbounded_string& item) {
    put_line(runtime::current_output(), item);
}

void swap(unbounded_string& first, unbounded_string& second) {
    unbounded_string temporary = std::move(first);
    first = std::move(second);
    second = std::move(temporary);
}

} // namespace ustrings
