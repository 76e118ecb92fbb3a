// Whole lines of any length read into and written from unbounded strings.
#include "ustrings.hpp"

#include <utility>

namespace ustrings {

unbounded_string more_input(file_handle& file) {
    unbounded_string rest;
    char chunk[chunk_length];
    for (;;) {
        const std::size_t count = runtime::get_line(file, chunk);
        rest += runtime::to_unbounded_string(runtime::text(chunk, count));
        // A full chunk leaves the line feed unread: the line may go on.
        if (count < chunk_length) {
            return rest;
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
