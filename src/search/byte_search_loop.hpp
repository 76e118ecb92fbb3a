// The search loop that every kernel runs, compiled once in each kernel's file.
#pragma once

#include "byte_search.hpp"
#include "line_bounds.hpp"
#include "two_way.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef LORVANE_KERNEL_TARGET
#define LORVANE_KERNEL_TARGET
#endif

namespace search {

// A kernel's Steps, which vector_steps (vector_steps.hpp) gives every vector kernel and the
// portable kernel's file defines for itself, before it instantiates search:
//   probes       the probe bytes and the line feed, spread over vector lanes
//   counts       line feeds counted per lane; batch_steps steps fit before a lane overflows
//   make(p)      the probes of needle p
//   step<gate_first, used>(probes, at, counts)  the mask of the 64 places at[0, 64) that pass
//                the first used probes, adding the line feeds of at[gate, gate + 64) to counts,
//                gate = p.probes[0]; gate_first: 0 at once where no place passes the first
//   gate_first_eighths  the share of windows, in eighths, where the first probe passes, up to
//                which testing it first pays (see sample_gate); 8: always, and step need not
//                take gate_first false
//   total(c)     the line feeds in counts c
//   line_feeds(at)  the mask of the line feeds in at[0, 64)
//   ones(mask)   the bits set in mask
// A file that needs an instruction set defines LORVANE_KERNEL_TARGET before the include.
// Everything here has internal linkage: each kernel's file compiles its own copy.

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
// feeds: the mask of the line feeds in data[window, window + 64).
template <typename Steps>
LORVANE_KERNEL_TARGET counted_prefix known_before(std::uint64_t feeds, std::size_t window,
                                                  std::size_t place, std::size_t counted) {
    const std::size_t before = place > window ? place - window : 0;
    const std::uint64_t after = before == 0 ? feeds : feeds >> before << before;
    return {place > window ? place : window, counted - Steps::ones(after)};
}

template <typename Steps>
LORVANE_KERNEL_TARGET counted_prefix known_before(const char* data, std::size_t window,
                                                  std::size_t place, std::size_t counted) {
    return known_before<Steps>(Steps::line_feeds(data + window), window, place, counted);
}

// The first step from start on, before batch_end, where a place passes the probes, and those
// places; or batch_end and none. Adds the line feeds the steps counted to line_feeds. Out of
// line and with no call inside, so that its loop keeps the probes and counts in registers.
// Aligned to a cache line, so that where its loop falls in a line does not move with the code
// before it: the portable kernel's rare search ran 9% slower, the same code 48 bytes on.
struct passing {
    std::size_t start;
    std::uint64_t places;
};

template <typename Steps, bool gate_first, std::size_t used>
[[gnu::noinline, gnu::aligned(64)]] LORVANE_KERNEL_TARGET passing
next_passing(const needle& pattern, const char* data, std::size_t start, std::size_t batch_end,
             std::size_t& line_feeds) {
    const typename Steps::probes probes = Steps::make(pattern);
    typename Steps::counts counts{};
    for (; start < batch_end; start += 64) {
        const std::uint64_t places =
            Steps::template step<gate_first, used>(probes, data + start, counts);
        if (places != 0) {
            line_feeds += Steps::total(counts);
            return {start, places};
        }
    }
    line_feeds += Steps::total(counts);
    return {batch_end, 0};
}

// next_passing with as many probes as the pattern has offsets: a pattern shorter than
// probe_count repeats offsets, and testing them again cost a dense search of a three-byte
// pattern a quarter of its loads.
template <typename Steps, bool gate_first>
LORVANE_KERNEL_TARGET passing next_passing_with(std::size_t offsets, const needle& pattern,
                                                const char* data, std::size_t start,
                                                std::size_t batch_end, std::size_t& line_feeds) {
    static_assert(probe_count == 4);
    switch (offsets) {
    case 1:
        return next_passing<Steps, gate_first, 1>(pattern, data, start, batch_end, line_feeds);
    case 2:
        return next_passing<Steps, gate_first, 2>(pattern, data, start, batch_end, line_feeds);
    case 3:
        return next_passing<Steps, gate_first, 3>(pattern, data, start, batch_end, line_feeds);
    default:
        return next_passing<Steps, gate_first, 4>(pattern, data, start, batch_end, line_feeds);
    }
}

// Whether steps test the first probe alone before the others, and skip them where it fails:
// that pays while its byte is rare, but where the byte turns up in most windows the branch is
// mispredicted and the step costs more than testing every probe. A sample of windows, taken at
// a haystack's start once gate_sample_every bytes have been searched since the last, chooses:
// the first probe goes first while it passes in at most Steps::gate_first_eighths eighths of
// them.
constexpr std::size_t gate_sample_every = std::size_t{256} << 10;
constexpr std::size_t gate_sample_windows = 32;

template <typename Steps>
void sample_gate(const needle& pattern, const char* data, std::size_t candidate_end,
                 search_state& state) {
    if (candidate_end < gate_sample_windows * 64) {
        return; // too short: sampled in the next haystack
    }
    const std::size_t gate = pattern.probes[0];
    std::size_t passes = 0;
    for (std::size_t window = 0; window < gate_sample_windows; ++window) {
        passes += std::memchr(data + gate + 64 * window, pattern.bytes[gate], 64) ? 1 : 0;
    }
    state.gate_first = 8 * passes <= Steps::gate_first_eighths * gate_sample_windows;
    state.until_sample = gate_sample_every;
}

template <typename Steps>
LORVANE_KERNEL_TARGET std::size_t line_feeds_to(const char* data, counted_prefix known,
                                                std::size_t point) {
    return known.line_feeds + count_line_feeds<Steps>(data + known.point, point - known.point);
}

// What a search does with each occurrence it finds: sink(at, line feeds before at, window)
// gives the start of the line after the occurrence's, to go on from, or no_more to stop there.
// window, when not null, holds the line feeds of the 64 bytes of the filter's step, which start
// at most at + pattern length - 1.
constexpr std::size_t no_more = SIZE_MAX;

struct feeds_window {
    std::size_t start;  // the first byte of the window, at most at + pattern length - 1
    std::uint64_t mask; // bit i: data[start + i] is a line feed
};

// How a stretch of the search ended: stopped by the sink, or at a place to go on from, with
// the line feeds known before a point no later than it.
struct span_end {
    bool stopped;
    std::size_t place;
    counted_prefix known;
};

// Occurrences starting at places [start, stop), by Two-Way.
template <typename Steps, typename Sink>
LORVANE_KERNEL_TARGET span_end two_way_span(const needle& pattern, const char* data,
                                            std::size_t size, std::size_t start, std::size_t stop,
                                            counted_prefix known, Sink& sink) {
    const std::size_t length = pattern.bytes.size();
    const std::size_t end = stop + length - 1 < size ? stop + length - 1 : size;
    while (start < stop) {
        const std::size_t hit = two_way_find(pattern, data, end, start);
        if (hit >= stop) {
            break;
        }
        const std::size_t line_feeds = result_at<Steps>(data, hit, known).line_feeds;
        const std::size_t next = sink(hit, line_feeds, nullptr);
        if (next == no_more) {
            return {true, hit, {hit, line_feeds}};
        }
        // The occurrence's line holds one line feed, its last byte.
        known = {next, line_feeds + 1};
        start = next;
    }
    return {false, start > stop ? start : stop, known};
}

// The filter from start on, line_feeds counting data[0, start + gate): it stops where the sink
// stops it, where it runs out of credit, or where fewer than 64 places are left.
struct filter_end {
    enum { stopped, out_of_credit, near_end } why;
    std::size_t place;    // the last occurrence, that check's place, or the first place left
    counted_prefix known; // line feeds before place, or before a point in front of it
};

template <typename Steps, bool gate_first, typename Sink>
[[gnu::noinline]] LORVANE_KERNEL_TARGET filter_end filter(const needle& pattern, const char* data,
                                                          std::size_t candidate_end,
                                                          std::size_t start, std::size_t line_feeds,
                                                          search_state& state, Sink& sink) {
    // Locals, so that the sink's stores cannot make them be loaded again.
    const std::size_t length = pattern.bytes.size();
    const bool probes_cover = pattern.probes_cover;
    const std::size_t gate = pattern.probes[0];
    const std::size_t offsets = length < probe_count ? length : probe_count; // the probes hold
    const filter_budget budget = state.budget;
    const std::size_t first = start;
    std::size_t spent = 0; // by failed checks, since first
    while (start + 64 <= candidate_end) {
        std::size_t steps = (candidate_end - start) / 64;
        steps = steps < Steps::batch_steps ? steps : Steps::batch_steps;
        const passing found = next_passing_with<Steps, gate_first>(offsets, pattern, data, start,
                                                                   start + steps * 64, line_feeds);
        start = found.start;
        if (found.places == 0) {
            continue; // the batch's end, where the next batch starts
        }
        const std::size_t window = start + gate; // line_feeds counts data[0, window + 64)
        std::size_t next_step = start + 64;      // where the step after this one starts
        std::uint64_t passed = found.places;
        std::uint64_t feeds = 0; // the window's line feeds, once a hit needs them
        bool have_feeds = false;
        while (passed != 0) {
            const std::size_t at = start + static_cast<std::size_t>(__builtin_ctzll(passed));
            passed &= passed - 1;
            const std::size_t matched = probes_cover ? length : matching_prefix(data + at, pattern);
            if (matched != length) {
                spent += filter_budget::check_cost(matched);
                if (spent > budget.credit_after(at - first)) {
                    return {filter_end::out_of_credit, at,
                            known_before<Steps>(data, window, at, line_feeds)};
                }
                continue;
            }
            if (!have_feeds) {
                feeds = Steps::line_feeds(data + window);
                have_feeds = true;
            }
            const counted_prefix before = {
                at, result_at<Steps>(data, at, known_before<Steps>(feeds, window, at, line_feeds))
                        .line_feeds};
            const feeds_window loaded{window, feeds};
            const std::size_t next = sink(at, before.line_feeds, &loaded);
            if (next == no_more) {
                state.budget.settle(at - first, spent);
                return {filter_end::stopped, at, before};
            }
            if (next < start + 64) {
                // The next line starts in this step: its places are already known.
                passed &= ~std::uint64_t{0} << (next - start);
                continue;
            }
            // The next line starts past this step: the next step starts there. The occurrence's
            // line holds one line feed, its last byte.
            const counted_prefix after = {next, before.line_feeds + 1};
            if (next + 64 > candidate_end) {
                state.budget.settle(next - first, spent);
                return {filter_end::near_end, next, after};
            }
            next_step = next;
            line_feeds = line_feeds_to<Steps>(data, after, next + gate);
            break;
        }
        start = next_step;
    }
    state.budget.settle(start - first, spent);
    return {filter_end::near_end, start, {start + gate, line_feeds}};
}

// The filter while it pays, Two-Way for stretches where it does not: linear in the text and
// the pattern whatever either holds, since the filter spends at most its credit. Gives each
// occurrence to the sink; returns where the search ended, the haystack's size unless the sink
// stopped it, and the line feeds before that point.
template <typename Steps, typename Sink>
LORVANE_KERNEL_TARGET find_result search_sampled(const needle& pattern, text haystack,
                                                 search_state& state, Sink& sink) {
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
    std::size_t start = 0;      // no place before it is left to search
    counted_prefix known{0, 0}; // line feeds known, up to a point no later than start + gate
    const auto finish = [&](const span_end& ended) -> find_result {
        return ended.stopped ? find_result{ended.place, ended.known.line_feeds}
                             : result_at<Steps>(data, size, ended.known);
    };
    for (;;) {
        if (const std::size_t stretch_left = state.budget.two_way_left(); stretch_left > 0) {
            const std::size_t left = candidate_end - start;
            const std::size_t stop = start + (stretch_left < left ? stretch_left : left);
            const span_end ended =
                two_way_span<Steps>(pattern, data, size, start, stop, known, sink);
            state.budget.two_way_searched(ended.place - start);
            if (ended.stopped || ended.place >= candidate_end) {
                return finish(ended);
            }
            start = ended.place;
            known = ended.known;
            if (state.budget.two_way_left() > 0) {
                continue;
            }
        }
        const std::size_t counted = line_feeds_to<Steps>(data, known, start + gate);
        const filter_end ended = [&] {
            if constexpr (Steps::gate_first_eighths < 8) {
                if (!state.gate_first) {
                    return filter<Steps, false>(pattern, data, candidate_end, start, counted, state,
                                                sink);
                }
            }
            return filter<Steps, true>(pattern, data, candidate_end, start, counted, state, sink);
        }();
        if (ended.why == filter_end::stopped) {
            return {ended.place, ended.known.line_feeds};
        }
        known = ended.known;
        start = ended.place;
        if (ended.why == filter_end::near_end) {
            // Fewer than 64 places are left: Two-Way, with no stretch counted.
            return finish(
                two_way_span<Steps>(pattern, data, size, start, candidate_end, known, sink));
        }
        // Out of credit: Two-Way for a stretch, longer when the filter failed again soon.
        state.budget.start_stretch();
        ++start;
    }
}

// search_sampled, after a new sample of windows once enough has been searched since the last.
template <typename Steps, typename Sink>
LORVANE_KERNEL_TARGET find_result search(const needle& pattern, text haystack, search_state& state,
                                         Sink& sink) {
    if constexpr (Steps::gate_first_eighths >= 8) {
        return search_sampled<Steps>(pattern, haystack, state, sink);
    }
    if (state.until_sample == 0 && haystack.size() >= pattern.bytes.size()) {
        sample_gate<Steps>(pattern, haystack.data(), haystack.size() - pattern.bytes.size() + 1,
                           state);
    }
    const find_result ended = search_sampled<Steps>(pattern, haystack, state, sink);
    state.until_sample -= ended.offset < state.until_sample ? ended.offset : state.until_sample;
    return ended;
}

// The first occurrence.
struct first_hit {
    LORVANE_KERNEL_TARGET std::size_t operator()(std::size_t, std::size_t,
                                                 const feeds_window*) const {
        return no_more;
    }
};

template <typename Steps>
LORVANE_KERNEL_TARGET find_result find_first(const needle& pattern, text haystack,
                                             search_state& state) {
    first_hit sink;
    return search<Steps>(pattern, haystack, state, sink);
}

// Every line that holds an occurrence, into room hits at the most.
template <typename Steps> struct hit_lines {
    text haystack;
    std::size_t length;
    line_hit* __restrict hits; // stores through it change none of the fields
    std::size_t room;
    std::size_t count = 0;
    std::size_t from = 0;       // where the line after the last one found starts
    std::size_t from_lines = 0; //   the line feeds before it
    bool full = false;          // a line found no room
    std::size_t full_start = 0; //   where that line starts
    LORVANE_KERNEL_TARGET std::size_t operator()(std::size_t at, std::size_t line_feeds,
                                                 const feeds_window* window) {
        // With no line feed in between, the line starts where the last one ended.
        const std::size_t start = line_feeds == from_lines ? from : line_start(at);
        if (count == room) {
            full = true;
            full_start = start;
            return no_more;
        }
        const std::size_t end = line_end(at + length, window);
        hits[count++] = {start, end, line_feeds};
        from = end + 1;
        from_lines = line_feeds + 1;
        return end < haystack.size() ? from : no_more;
    }

    // Where the line holding at starts, a line feed lying between from and at. The 64 bytes
    // before at mostly hold it: one load and a mask, with no loop whose end the CPU must guess.
    // Bytes before from may be looked at: the last line feed before at is still at or after it.
    LORVANE_KERNEL_TARGET std::size_t line_start(std::size_t at) {
        if (at < 64) {
            return line_bounds::line_start(haystack, from, at);
        }
        const std::uint64_t feeds = Steps::line_feeds(haystack.data() + at - 64);
        return feeds != 0 ? at - static_cast<std::size_t>(__builtin_clzll(feeds))
                          : line_bounds::line_start(haystack, from, at - 64);
    }

    // The first line feed at or after after_hit, or the haystack's end: from the window's mask
    // when it covers after_hit, so that short lines cost no load; else, as line_start does,
    // from the mask of the 64 bytes that mostly hold it.
    LORVANE_KERNEL_TARGET std::size_t line_end(std::size_t after_hit, const feeds_window* window) {
        if (window != nullptr && after_hit - window->start < 64) {
            const std::uint64_t after = window->mask >> (after_hit - window->start);
            if (after != 0) {
                return after_hit + static_cast<std::size_t>(__builtin_ctzll(after));
            }
            after_hit = window->start + 64;
        }
        if (after_hit + 64 > haystack.size()) {
            return line_bounds::line_end(haystack, after_hit);
        }
        const std::uint64_t feeds = Steps::line_feeds(haystack.data() + after_hit);
        return feeds != 0 ? after_hit + static_cast<std::size_t>(__builtin_ctzll(feeds))
                          : line_bounds::line_end(haystack, after_hit + 64);
    }
};

template <typename Steps>
LORVANE_KERNEL_TARGET lines_found find_all_lines(const needle& pattern, text haystack,
                                                 search_state& state, line_hit* hits,
                                                 std::size_t room) {
    hit_lines<Steps> sink{haystack, pattern.bytes.size(), hits, room};
    const find_result ended = search<Steps>(pattern, haystack, state, sink);
    if (sink.full) {
        return {sink.count, sink.full_start, ended.line_feeds};
    }
    // A last line without a line feed is counted all the same.
    const bool open_line = !haystack.empty() && haystack.back() != '\n';
    const std::size_t lines = sink.count > 0 && hits[sink.count - 1].end == haystack.size()
                                  ? hits[sink.count - 1].line_feeds + 1
                                  : ended.line_feeds + (open_line ? 1 : 0);
    return {sink.count, haystack.size(), lines};
}

} // namespace
} // namespace search
