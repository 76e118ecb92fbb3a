// Unbounded strings and the search for one inside another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

// A growable string of 8-bit characters with value semantics.
using unbounded_string = std::string;

// A fixed sequence of characters: a literal, or a view of an unbounded string.
using text = std::string_view;

unbounded_string to_unbounded_string(text source);

// The same characters as a text; valid while the source is neither changed nor released.
text to_string(const unbounded_string& source);

// 1-based position of the first occurrence of pattern in source, 0 if none.
// Throws pattern_error for an empty pattern.
std::size_t index(const unbounded_string& source, text pattern);

} // namespace runtime
