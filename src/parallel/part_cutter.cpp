// Parts of whole lines, and the name too long for any part.
#include "part_cutter.hpp"

#include <climits>
#include <cstring>

namespace parallel {

std::optional<part_cut> next_cut(std::string_view pending, bool list_ended, part_size size) {
    part_cut cut;
    std::size_t line_start = 0;
    while (line_start < pending.size()) {
        const void* found =
            std::memchr(pending.data() + line_start, '\n', pending.size() - line_start);
        const std::size_t line_end =
            found ? static_cast<const char*>(found) - pending.data() : pending.size();
        if (line_end - line_start >= PATH_MAX) {
            cut.long_name_follows = true;
            return cut;
        }
        if (found == nullptr) {
            break; // a line not yet whole
        }
        cut.end = line_end + 1;
        ++cut.lines;
        // A part never ends in an empty line: a walk takes a lone line feed at the end of its
        // list for the list's end, and the name would be lost.
        const bool empty = line_end == line_start;
        if (!empty && (size.names != 0 ? cut.lines >= size.names : cut.end >= size.bytes)) {
            return cut;
        }
        line_start = cut.end;
    }
    if (!list_ended) {
        return std::nullopt;
    }
    if (line_start < pending.size()) {
        cut.end = pending.size(); // the last line, without its line feed
        ++cut.lines;
    }
    if (cut.end == 0) {
        return std::nullopt;
    }
    return cut;
}

} // namespace parallel
