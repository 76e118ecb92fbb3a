#pragma once

#include "unbounded.hpp"

#include <cstddef>

namespace runtime {

// A search string prepared for the scan kernels: two of its rarest bytes, compared first.
struct needle {
    text bytes;                // the search string; never empty
    std::size_t rare_offset;   // offset of the byte least likely to occur in text
    std::size_t second_offset; // offset of the next rarest; equals rare_offset for one byte
};

needle prepare_needle(text bytes);

// One implementation of each hot loop of the fast scan.
struct search_kernels {
    const char* name;
    // Offset of the needle's first occurrence in haystack, or haystack.size() if none.
    std::size_t (*find)(const needle& pattern, text haystack);
    std::size_t (*count_line_feeds)(text haystack);
};

// Always built, and the reference the vector versions are tested against.
const search_kernels& portable_kernels();

// Null unless both this build and this CPU have AVX2.
const search_kernels* avx2_kernels();

// The fastest kernels this CPU runs, chosen once.
const search_kernels& best_kernels();

} // namespace runtime
