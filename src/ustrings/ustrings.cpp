// Whole lines of any length read into and written from unbounded strings.
#include "ustrings.hpp"

#include <utility>

namespace ustrings {

// A line this long takes room for the rest of its file at once: doubling touched twice its
// size in fresh pages, and a 16 MiB search string took longer to fault in than to search with.
constexpr std::size_t long_line = std::size_t{1} << 20;

unbounded_string more_input(file_handle& file) {
    unbounded_string rest;
    char chunk[chunk_length];
    for (;;) {
        const std::size_t count = runtime::get_line(file, chunk);
        rest += runtime::to_unbounded_string(runtime::text(chunk, count));
        // A full chunk leaves the line feed unread: the line may go on.
        if (count < chunk_length) {
            // Room taken for a file that turned out longer than its line is given back.
            if (rest.capacity() > 2 * rest.size() && rest.size() >= long_line) {
                rest.shrink_to_fit();
            }
            return rest;
        }
        if (rest.size() == long_line) {
            rest.reserve(rest.size() + runtime::bytes_left(file));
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
