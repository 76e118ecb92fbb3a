// The search loop that every kernel runs, compiled once in each kernel's file.
#pragma once

#include "byte_search.hpp"

#include <cstddef>
#include <cstdint>

#ifndef LORVANE_KERNEL_TARGET
#define LORVANE_KERNEL_TARGET
#endif

namespace runtime {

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
// The first start from `from` on where data[0, size) holds pattern, or size if none.
std::size_t two_way_find(const needle& pattern, const char* data, std::size_t size,
                         std::size_t from);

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

// The filter pays while the bytes its failed checks compare stay within this many per byte
// passed, beyond a start allowance; past that, Two-Way searches the rest in linear time.
constexpr std::size_t checked_per_byte = 4;
constexpr std::size_t check_allowance = 256;
constexpr std::size_t check_overhead = 16; // a failed check's cost beyond its bytes

template <typename Steps>
LORVANE_KERNEL_TARGET find_result search(const needle& pattern, text haystack) {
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
    std::size_t checked = 0; // bytes compared by failed checks, with their overhead
    std::size_t start = 0;
    // The line feeds of data[0, start + gate).
    std::size_t line_feeds = count_line_feeds<Steps>(data, gate);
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
                return result_at<Steps>(data, at,
                                        known_before<Steps>(data, window, at, line_feeds));
            }
            checked += matched + check_overhead;
            if (checked > check_allowance + checked_per_byte * at) {
                const counted_prefix known = known_before<Steps>(data, window, at, line_feeds);
                return result_at<Steps>(data, two_way_find(pattern, data, size, at + 1), known);
            }
        }
        if (found.places != 0) {
            start += 64;
        }
    }
    // Fewer than 64 places are left.
    const std::size_t hit = two_way_find(pattern, data, size, start);
    return result_at<Steps>(data, hit, {start + gate, line_feeds});
}

} // namespace
} // namespace runtime
