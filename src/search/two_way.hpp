// Crochemore and Perrin's Two-Way search, which no text or pattern makes worse than linear.
#pragma once

#include "byte_search.hpp"

#include <cstddef>

namespace search {

// The first start from `from` on where data[0, size) holds pattern, or size if none. Uses
// the needle's critical split, its shift after a mismatch in the left half, and its last-byte
// shifts.
std::size_t two_way_find(const needle& pattern, const char* data, std::size_t size,
                         std::size_t from);

} // namespace search
