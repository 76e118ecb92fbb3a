// The search loop over steps of plain code that count themselves: the loop runs the kind of
// step that its sample of windows chose, on any CPU.
#include "search/vector_steps.hpp"
#include "search_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <string>

namespace {

// Sixteen byte lanes in plain code, with the first probe tested first while it passes in at
// most an eighth of the windows, as on SSE2.
struct array_lanes {
    using vector = std::array<unsigned char, 16>;
    static constexpr std::size_t width = 16;
    static constexpr std::size_t gate_first_eighths = 1;

    static vector load(const char* at) {
        vector v;
        std::memcpy(v.data(), at, width);
        return v;
    }
    static vector splat(char byte) {
        vector v;
        v.fill(static_cast<unsigned char>(byte));
        return v;
    }
    template <typename Lane> static vector lanewise(const vector& a, const vector& b, Lane lane) {
        vector v;
        for (std::size_t i = 0; i < width; ++i) {
            v[i] = static_cast<unsigned char>(lane(a[i], b[i]));
        }
        return v;
    }
    static vector equal(const vector& a, const vector& b) {
        return lanewise(a, b, [](unsigned x, unsigned y) { return x == y ? 0xffu : 0u; });
    }
    static vector both(const vector& a, const vector& b) {
        return lanewise(a, b, [](unsigned x, unsigned y) { return x & y; });
    }
    static vector either(const vector& a, const vector& b) {
        return lanewise(a, b, [](unsigned x, unsigned y) { return x | y; });
    }
    static bool none(const vector& v) {
        return std::all_of(v.begin(), v.end(), [](unsigned char lane) { return lane == 0; });
    }
    static std::uint64_t mask(const vector (&parts)[4]) {
        std::uint64_t bits = 0;
        for (std::size_t part = 0; part < 4; ++part) {
            for (std::size_t i = 0; i < width; ++i) {
                bits |= std::uint64_t{parts[part][i] != 0} << (width * part + i);
            }
        }
        return bits;
    }
    static vector add_matches(const vector& counts, const vector& matches) {
        return lanewise(counts, matches, [](unsigned c, unsigned m) { return c + (m != 0); });
    }
    static std::size_t sum(const vector& counts) {
        std::size_t total = 0;
        for (const unsigned char lane : counts) {
            total += lane;
        }
        return total;
    }
    static std::size_t ones(std::uint64_t mask) {
        return static_cast<std::size_t>(std::popcount(mask));
    }
};

struct step_counts {
    std::size_t first_alone = 0; // steps that test the first probe alone first
    std::size_t every_probe = 0; // steps that test every probe at once
};
step_counts steps_taken;

using plain_steps = search::vector_steps<array_lanes>;

struct counting_steps : plain_steps {
    template <bool gate_first, std::size_t used>
    static std::uint64_t step(const probes& made, const char* at, counts& counted) {
        ++(gate_first ? steps_taken.first_alone : steps_taken.every_probe);
        return plain_steps::step<gate_first, used>(made, at, counted);
    }
};

// The first probe's byte rare, then common in most windows, then rare again: each search runs
// only the steps its sample chose. Neither text holds the pattern, so that all of it is read.
TEST(search_loop, runs_the_steps_that_its_sample_chose) {
    std::mt19937_64 random(27);
    const std::string rare = test_support::random_bytes(random, 1 << 20, "abcdefgh \n");
    const std::string common = test_support::random_bytes(random, 1 << 20, "yz \n");
    const search::needle needle = search::prepare_needle("qzx");
    search::search_state state = search::fresh_search_state();
    for (const auto& [text, first_alone] :
         {std::pair{&rare, true}, {&common, false}, {&common, false}, {&rare, true}}) {
        steps_taken = {};
        EXPECT_EQ(search::find_first<counting_steps>(needle, *text, state).offset, text->size());
        EXPECT_EQ(state.gate_first, first_alone);
        EXPECT_GT(first_alone ? steps_taken.first_alone : steps_taken.every_probe, 0u);
        EXPECT_EQ(first_alone ? steps_taken.every_probe : steps_taken.first_alone, 0u)
            << "a step of the kind not chosen ran";
    }
}

} // namespace
