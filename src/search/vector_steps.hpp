// The steps of every vector kernel, written once over the few operations on vectors that each
// kernel's file defines for its instruction set, its Lanes:
//   vector              a register of width bytes
//   load(at)            width bytes from at;       splat(byte)  byte in every lane
//   equal(a, b)         all ones in the lanes where a and b are equal, zeros elsewhere
//   both(a, b)          the lanes set in a and b;   either(a, b)  the lanes set in a or b
//   none(v)             true when no lane of v is set
//   mask(parts)         the 64-bit mask of 64 / width vectors: bit i for their byte i
//   add_matches(c, m)   c plus one in each lane that is set in m
//   sum(c)              the lanes of c added up
//   ones(mask)          the bits set in a 64-bit mask
//   gate_first_eighths  see sample_gate in byte_search_loop.hpp
// A file that needs an instruction set defines LORVANE_KERNEL_TARGET before the include.
#pragma once

#include "byte_search_loop.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace search {
namespace {

template <typename Lanes> struct vector_steps {
    using vector = typename Lanes::vector;
    static constexpr std::size_t width = Lanes::width;
    static constexpr std::size_t parts = 64 / width; // vectors a step
    // A lane counts at most one line feed a vector, parts a step, and must stay below 256
    // until it is summed.
    static constexpr std::size_t batch_steps = 255 / parts;
    static constexpr std::size_t gate_first_eighths = Lanes::gate_first_eighths;
    struct probes {
        vector spread[probe_count];
        std::array<std::size_t, probe_count> offsets;
    };
    using counts = vector;

    LORVANE_KERNEL_TARGET static probes make(const needle& pattern) {
        probes made{};
        for (std::size_t k = 0; k < probe_count; ++k) {
            made.spread[k] = Lanes::splat(pattern.bytes[pattern.probes[k]]);
            made.offsets[k] = pattern.probes[k];
        }
        return made;
    }

    LORVANE_KERNEL_TARGET static std::uint64_t line_feeds(const char* at) {
        const vector line_feed = Lanes::splat('\n');
        vector found[parts];
        for (std::size_t part = 0; part < parts; ++part) {
            found[part] = Lanes::equal(Lanes::load(at + width * part), line_feed);
        }
        return Lanes::mask(found);
    }

    LORVANE_KERNEL_TARGET static std::size_t ones(std::uint64_t mask) { return Lanes::ones(mask); }

    template <bool gate_first, std::size_t used>
    LORVANE_KERNEL_TARGET static std::uint64_t step(const probes& made, const char* at,
                                                    counts& counted) {
        const vector line_feed = Lanes::splat('\n');
        const char* gate = at + made.offsets[0];
        vector found[parts];
        for (std::size_t part = 0; part < parts; ++part) {
            const vector bytes = Lanes::load(gate + width * part);
            counted = Lanes::add_matches(counted, Lanes::equal(bytes, line_feed));
            found[part] = Lanes::equal(bytes, made.spread[0]);
        }
        if constexpr (gate_first) {
            vector any = found[0];
            for (std::size_t part = 1; part < parts; ++part) {
                any = Lanes::either(any, found[part]);
            }
            if (Lanes::none(any)) {
                return 0;
            }
        }
        for (std::size_t k = 1; k < used; ++k) {
            for (std::size_t part = 0; part < parts; ++part) {
                const vector bytes = Lanes::load(at + made.offsets[k] + width * part);
                found[part] = Lanes::both(found[part], Lanes::equal(bytes, made.spread[k]));
            }
        }
        return Lanes::mask(found);
    }

    LORVANE_KERNEL_TARGET static std::size_t total(counts counted) { return Lanes::sum(counted); }
};

} // namespace
} // namespace search
