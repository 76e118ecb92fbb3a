// The search loop that every kernel runs, compiled once in each kernel's file.
#pragma once

#include "byte_search.hpp"
#include "two_way.hpp"

#include <cstddef>
#include <cstdint>

#ifndef LORVANE_KERNEL_TARGET
#define LORVANE_KERNEL_TARGET
#endif

namespace search {

// A kernel's file defines its Steps before it instantiates search:
//   probes       the probe bytes and the line feed, spread over vector lanes
//   counts       line feeds counted per lane; batch_steps steps fit before a lane overflows
//   make(p)      the probes of needle p
//   step(probes, at, counts)  the mask of the 64 places at[0, 64) that pass every probe,
//                adding the line feeds of at[gate, gate + 64) to counts, gate = p.probes[0]
//   total(c)     the line feeds in counts c
//   line_feeds(at)  the mask of the line feeds in at[0, 64)
//   ones(mask)   the bits set in mask
// A file that needs an instruction set defines LORVANE_KERNEL_TARGET before the include.
// Everything here has internal linkage: each kernel's file compiles its own copy.

// The parts every kernel shares, in byte_search.cpp.
// How many of pattern's bytes at holds, from the first on.
std::size_t matching_prefix(const char* at, const needle& pattern);

namespace {

// Line feeds known up to a point of the haystack.
struct counted_prefix {
    std::size_t point;      // data[0, point) is counted
    std::size_t line_feeds; // the line feeds in data[0, point)
};

template <typename Steps>
LORVANE_KERNEL_TARGET std::size_t count_line_feeds(const char* data, std::size_t size) {
    std::size_t count = 0;
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64) {
        count += Steps::ones(Steps::line_feeds(data + at));
    }
    for (; at < size; ++at) {
        count += data[at] == '\n' ? 1 : 0;
    }
    return count;
}

// A hit before the known point reaches past it, and its bytes hold no line feed.
template <typename Steps>
LORVANE_KERNEL_TARGET find_result result_at(const char* data, std::size_t hit,
                                            counted_prefix known) {
    if (hit <= known.point) {
        return {hit, known.line_feeds};
    }
    return {hit, known.line_feeds + count_line_feeds<Steps>(data + known.point, hit - known.point)};
}

// The line feeds before place, or before window if place lies in front of it, from counted,
// the line feeds before window + 64; place < window + 64.
template <typename Steps>
LORVANE_KERNEL_TARGET counted_prefix known_before(const char* data, std::size_t window,
                                                  std::size_t place, std::size_t counted) {
    const std::uint64_t feeds = Steps::line_feeds(data + window);
    const std::size_t before = place > window ? place - window : 0;
    const std::uint64_t after = before == 0 ? feeds : feeds >> before << before;
    return {place > window ? place : window, counted - Steps::ones(after)};
}

// The first step from start on, before batch_end, where a place passes the probes, and those
// places; or batch_end and none. Adds the line feeds the steps counted to line_feeds. Out of
// line and with no call inside, so that its loop keeps the probes and counts in registers.
struct passing {
    std::size_t start;
    std::uint64_t places;
};

template <typename Steps>
[[gnu::noinline]] LORVANE_KERNEL_TARGET passing next_passing(const needle& pattern,
                                                             const char* data, std::size_t start,
                                                             std::size_t batch_end,
                                                             std::size_t& line_feeds) {
    const typename Steps::probes probes = Steps::make(pattern);
    typename Steps::counts counts{};
    for (; start < batch_end; start += 64) {
        const std::uint64_t places = Steps::step(probes, data + start, counts);
        if (places != 0) {
            line_feeds += Steps::total(counts);
            return {start, places};
        }
    }
    line_feeds += Steps::total(counts);
    return {batch_end, 0};
}

// The filter's budget (see search_state). A failed check costs its bytes and an overhead, the
// call and the branches that miss; the filter earns checked_per_byte for each place it passes.
// It pays while checks are rarer than one every eight places that fail at once: a text built
// to pass the probes at one place in four (the filter losing slowly, for ever) ran 6x slower
// than grep -F at an overhead of 16, and is handed to Two-Way at 32.
constexpr std::size_t checked_per_byte = 4;
constexpr std::size_t check_overhead = 32;
// What the filter may spend when it is tried again, before its places earn more.
constexpr std::size_t check_allowance = 256;
// The most credit kept: a long run of good text buys at most a few stretches of bad.
constexpr std::size_t most_credit = checked_per_byte << 16;
// Two-Way's stretches: the first as long as a burst of near misses may last, the longest a
// sixteenth of a 256 MiB line, so that the filter is still tried again there.
constexpr std::size_t first_stretch = std::size_t{64} << 10;
constexpr std::size_t most_stretch = std::size_t{16} << 20;

template <typename Steps>
LORVANE_KERNEL_TARGET std::size_t line_feeds_to(const char* data, counted_prefix known,
                                                std::size_t point) {
    return known.line_feeds + count_line_feeds<Steps>(data + known.point, point - known.point);
}

// Places [start, stop) searched by Two-Way, the line feeds before start known: whether a hit
// was found there, and its result.
struct two_way_stretch {
    bool found;
    find_result hit;
};

template <typename Steps>
LORVANE_KERNEL_TARGET two_way_stretch search_stretch(const needle& pattern, const char* data,
                                                     std::size_t size, std::size_t start,
                                                     std::size_t stop, counted_prefix known) {
    const std::size_t length = pattern.bytes.size();
    const std::size_t end = stop + length - 1 < size ? stop + length - 1 : size;
    const std::size_t hit = two_way_find(pattern, data, end, start);
    if (hit < stop) {
        return {true, result_at<Steps>(data, hit, known)};
    }
    return {false, {}};
}

// How the filter stopped, searching from start on: at a hit, at the check that spent its last
// credit, or where fewer than 64 places are left.
struct filter_end {
    enum { hit, out_of_credit, near_end } why;
    std::size_t place;    // the hit, that check's place, or the first place left
    counted_prefix known; // line feeds before place, or before a point in front of it
};

// line_feeds counts data[0, start + gate).
template <typename Steps>
LORVANE_KERNEL_TARGET filter_end filter(const needle& pattern, const char* data,
                                        std::size_t candidate_end, std::size_t start,
                                        std::size_t line_feeds, search_state& state) {
    const std::size_t length = pattern.bytes.size();
    const std::size_t gate = pattern.probes[0];
    const std::size_t first = start;
    std::size_t spent = 0; // by failed checks, since first
    const auto credit_at = [&](std::size_t place) {
        return state.credit + checked_per_byte * (place - first);
    };
    const auto keep_credit = [&](std::size_t place) {
        const std::size_t left = credit_at(place) - spent;
        state.credit = left < most_credit ? left : most_credit;
        state.filtered += place - first;
    };
    while (start + 64 <= candidate_end) {
        std::size_t steps = (candidate_end - start) / 64;
        steps = steps < Steps::batch_steps ? steps : Steps::batch_steps;
        const passing found =
            next_passing<Steps>(pattern, data, start, start + steps * 64, line_feeds);
        start = found.start;
        const std::size_t window = start + gate; // line_feeds counts data[0, window + 64)
        for (std::uint64_t passed = found.places; passed != 0; passed &= passed - 1) {
            const std::size_t at = start + static_cast<std::size_t>(__builtin_ctzll(passed));
            const std::size_t matched =
                pattern.probes_cover ? length : matching_prefix(data + at, pattern);
            if (matched == length) {
                keep_credit(at);
                return {filter_end::hit, at, known_before<Steps>(data, window, at, line_feeds)};
            }
            spent += matched + check_overhead;
            if (spent > credit_at(at)) {
                return {filter_end::out_of_credit, at,
                        known_before<Steps>(data, window, at, line_feeds)};
            }
        }
        if (found.places != 0) {
            start += 64;
        }
    }
    keep_credit(start);
    return {filter_end::near_end, start, {start + gate, line_feeds}};
}

// The filter while it pays, Two-Way for stretches where it does not: linear in the text and
// the pattern whatever either holds, since the filter spends at most its credit.
template <typename Steps>
LORVANE_KERNEL_TARGET find_result search(const needle& pattern, text haystack,
                                         search_state& state) {
    const char* data = haystack.data();
    const std::size_t size = haystack.size();
    const std::size_t length = pattern.bytes.size();
    if (size < length) {
        return {size, count_line_feeds<Steps>(data, size)};
    }
    // Every step's loads stay inside the haystack: the last byte read is at most
    // start + 63 + (length - 1), and start + 63 < candidate_end.
    const std::size_t candidate_end = size - length + 1;
    const std::size_t gate = pattern.probes[0];
    std::size_t start = 0;      // no place before it holds the pattern
    counted_prefix known{0, 0}; // line feeds known, up to a point no later than start + gate
    for (;;) {
        if (state.two_way_left > 0) {
            const std::size_t left = candidate_end - start;
            const std::size_t stop =
                start + (state.two_way_left < left ? state.two_way_left : left);
            const two_way_stretch searched =
                search_stretch<Steps>(pattern, data, size, start, stop, known);
            if (searched.found) {
                state.two_way_left -= searched.hit.offset - start;
                return searched.hit;
            }
            state.two_way_left -= stop - start;
            start = stop;
            if (start == candidate_end) {
                return result_at<Steps>(data, size, known);
            }
            state.credit = check_allowance; // the filter is tried again
            state.filtered = 0;
        }
        const filter_end ended =
            filter<Steps>(pattern, data, candidate_end, start,
                          line_feeds_to<Steps>(data, known, start + gate), state);
        if (ended.why == filter_end::hit) {
            return result_at<Steps>(data, ended.place, ended.known);
        }
        known = ended.known;
        start = ended.place;
        if (ended.why == filter_end::near_end) {
            // Fewer than 64 places are left: Two-Way, with no stretch counted.
            return result_at<Steps>(data, two_way_find(pattern, data, size, start), known);
        }
        // Out of credit: Two-Way for a stretch, longer when the filter failed again soon.
        state.stretch = state.filtered < state.stretch
                            ? (2 * state.stretch < most_stretch ? 2 * state.stretch : most_stretch)
                            : first_stretch;
        state.two_way_left = state.stretch;
        ++start;
    }
}

} // namespace
} // namespace search
