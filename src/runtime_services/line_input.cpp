// The service's line reads: the end-of-file test and a line's characters into a buffer.
#include "text_io.hpp"

#include <algorithm>
#include <cstring>

namespace runtime {

// Peeks at up to two bytes without taking them, so a later get_line still sees them. One byte is
// not enough: a lone last line feed counts as the end, but a line feed with anything behind it
// does not.
bool end_of_file(file_handle& file) {
    input_file& input = file.input();
    while (input.held().size() < 2 && input.fill()) {
    }
    const std::span<const char> held = input.held();
    return held.empty() || (held.size() == 1 && held[0] == '\n');
}

std::size_t get_line(file_handle& file, std::span<char> item) {
    input_file& input = file.input();
    std::size_t stored = 0;
    while (stored < item.size()) {
        if (input.held().empty() && !input.fill()) {
            break;
        }
        const std::span<const char> held = input.held();
        const std::size_t take = std::min(held.size(), item.size() - stored);
        const void* line_feed = std::memchr(held.data(), '\n', take);
        const std::size_t count =
            line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - held.data())
                      : take;
        std::memcpy(item.data() + stored, held.data(), count);
        stored += count;
        // The line feed is taken but not stored. With room for 3, "abc\n" fills item first, and
        // the next call returns 0 for the line feed left behind.
        input.take_held(count + (line_feed ? 1 : 0));
        if (line_feed) {
            break;
        }
    }
    return stored;
}

} // namespace runtime
