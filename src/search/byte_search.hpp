// The search for the pattern in a block, with the line feeds before the hit.
#pragma once

#include "filter_budget.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace search {

// A view of bytes to search, or to search for.
using text = std::string_view;

// How many of the needle's bytes the candidate filter compares at each place.
constexpr std::size_t probe_count = 4;

// A search string prepared once for the scan kernels: the bytes the candidate filter compares,
// and the Two-Way search that takes over where the filter lets too many places through.
struct needle {
    text bytes; // the search string; never empty, never holds a line feed
    // Offsets into bytes compared at every place, probes[0] first; offsets repeat when the
    // string is shorter than probe_count.
    std::array<std::size_t, probe_count> probes{};
    bool probes_cover = false; // the probes hold every offset: a place they pass is a hit
    std::size_t critical = 0;  // bytes[critical, size) is the right half of a critical split
    // How Two-Way moves on where the right half matched and the left half did not.
    struct shift {
        enum class kind {
            by_period,       // distance is bytes' period; the bytes a period on stay matched
            past_the_halves, // distance is the longer half's length and one; nothing is kept
        } kind = kind::past_the_halves;
        std::size_t distance = 0;
    } left_mismatch;
    // The shift that the window's last byte allows: no occurrence starts in between.
    std::array<std::size_t, 256> last_byte_shift{};
};

needle prepare_needle(text bytes);

// Where a search stopped: the needle's first occurrence, or the haystack's end if none, and
// the line feeds before that point, counted in the same pass.
struct find_result {
    std::size_t offset;
    std::size_t line_feeds;
};

// What a search keeps within one file: the filter's budget, and which kind of step it takes.
struct search_state {
    filter_budget budget;
    bool gate_first = true;       // steps test the first probe alone first (see sample_gate)
    std::size_t until_sample = 0; // bytes the filter searches before the next sample of windows
};

// The state at the start of a file.
search_state fresh_search_state();

// A line of the haystack that holds the needle.
struct line_hit {
    std::size_t start;      // its first byte
    std::size_t end;        // its line feed, or the haystack's end
    std::size_t line_feeds; // line feeds before start
};

// Where a search for lines stopped: after count hits, at resume, a line start (the haystack's
// end once every line is found), with lines lines before it: its line feeds, and a last line
// without one.
struct lines_found {
    std::size_t count;
    std::size_t resume;
    std::size_t lines;
};

// How many of pattern's bytes at holds, from the first on: the check of a place that passes the
// probes, shared by every kernel.
std::size_t matching_prefix(const char* at, const needle& pattern);

// One implementation of the fast scan's hot loop. find: the needle's first occurrence in
// haystack. find_lines: the lines of haystack, which starts at a line start, that hold it, a
// window at a time, into room hits at the most.
struct search_kernels {
    const char* name;
    find_result (*find)(const needle& pattern, text haystack, search_state& state);
    lines_found (*find_lines)(const needle& pattern, text haystack, search_state& state,
                              line_hit* hits, std::size_t room);
};

// Always built, and the reference the vector versions are tested against.
const search_kernels& portable_kernels();

// Each is null unless both this build and this CPU have the instructions.
const search_kernels* sse2_kernels();
const search_kernels* avx2_kernels();
const search_kernels* neon_kernels();

// Every kernel this build and this CPU run: the portable one, then the vector ones, fastest
// first. The one list of kernels, which the choice and the tests both use.
std::vector<const search_kernels*> runnable_kernels();

// The kernels of that name where this build and this CPU have them; null otherwise.
const search_kernels* kernels_named(std::string_view name);

// The kernels that a build fixes by name; std::runtime_error, which ends the run, where this
// CPU or this build cannot run them.
const search_kernels& fixed_kernels(std::string_view name);

// The fastest kernels this CPU runs, chosen once; a build can fix the choice.
const search_kernels& best_kernels();

} // namespace search
