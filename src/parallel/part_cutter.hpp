// Where the parts of a list end: whole lines, cut from the bytes read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace parallel {

// How large a part is: so many bytes, ended at the line feed that reaches them, or so many
// names; names counts where it is not 0. A part that would end in an empty line takes the next
// line too.
struct part_size {
    std::size_t bytes = 0;
    std::uint64_t names = 0;
};

// The next part of a list.
struct part_cut {
    std::size_t end = 0;     // the part is pending[0, end)
    std::uint64_t lines = 0; // the names it holds
    // The line that follows the part is a name too long to open (PATH_MAX bytes or more): it
    // and the names after it go to one walk of the list, which holds such a name as it must.
    bool long_name_follows = false;
};

// The next part of pending, the list's bytes not yet in a part, or nothing while more bytes
// may still belong to it. list_ended: pending holds the list to its end, so that a last line
// without its line feed is a name too.
std::optional<part_cut> next_cut(std::string_view pending, bool list_ended, part_size size);

} // namespace parallel
