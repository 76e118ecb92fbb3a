#pragma once

#include "unbounded.hpp"

#include <cstddef>

namespace runtime {

// A search string prepared for the scan kernels: two of its rarest bytes, compared first.
struct needle {
    text bytes;                // the search string; never empty, never holds a line feed
    std::size_t rare_offset;   // offset of the byte least likely to occur in text
    std::size_t second_offset; // offset of the next rarest; equals rare_offset for one byte
};

needle prepare_needle(text bytes);

// Where a search stopped: the needle's first occurrence, or the haystack's end if none, and
// the line feeds before that point, counted in the same pass.
struct find_result {
    std::size_t offset;
    std::size_t line_feeds;
};

// One implementation of the fast scan's hot loop.
struct search_kernels {
    const char* name;
    find_result (*find)(const needle& pattern, text haystack);
};

// Always built, and the reference the vector versions are tested against.
const search_kernels& portable_kernels();

// Null unless both this build and this CPU have AVX2.
const search_kernels* avx2_kernels();

// The fastest kernels this CPU runs, chosen once.
const search_kernels& best_kernels();

} // namespace runtime
