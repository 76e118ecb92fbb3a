// The kernel for every x86-64 CPU: 16 bytes a vector, four vectors a step.
#include "byte_words.hpp"
#include "vector_steps.hpp"

#if defined(__x86_64__)

#include <emmintrin.h>

namespace search {
namespace {

struct sse2_lanes {
    using vector = __m128i;
    static constexpr std::size_t width = 16;
    // Measured as for AVX2: a first probe passing in 5.6% of windows, 16.0 ms tested first and
    // 18.4 not; in 22%, 20.8 and 19.9; in 35%, 27.5 and 20.0.
    static constexpr std::size_t gate_first_eighths = 1;

    static vector load(const char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    }
    static vector splat(char byte) { return _mm_set1_epi8(byte); }
    static vector equal(vector a, vector b) { return _mm_cmpeq_epi8(a, b); }
    static vector both(vector a, vector b) { return _mm_and_si128(a, b); }
    static vector either(vector a, vector b) { return _mm_or_si128(a, b); }
    static bool none(vector v) { return _mm_movemask_epi8(v) == 0; }
    static std::uint64_t mask(const vector (&parts)[4]) {
        std::uint64_t mask = 0;
        for (std::size_t part = 0; part < 4; ++part) {
            mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(parts[part]))}
                    << (16 * part);
        }
        return mask;
    }
    // Set lanes are all ones, minus one: subtracting them counts.
    static vector add_matches(vector counts, vector matches) {
        return _mm_sub_epi8(counts, matches);
    }
    static std::size_t sum(vector counts) {
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) +
                                        _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    // In the word: x86-64 without POPCNT would call the compiler's library.
    static std::size_t ones(std::uint64_t mask) { return byte_words::count_ones(mask); }
};

} // namespace

const search_kernels* sse2_kernels() {
    using steps = vector_steps<sse2_lanes>;
    static constexpr search_kernels kernels{"sse2", find_first<steps>, find_all_lines<steps>};
    return &kernels;
}

} // namespace search

#else

namespace search {

const search_kernels* sse2_kernels() {
    return nullptr;
}

} // namespace search

#endif
