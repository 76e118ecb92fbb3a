// The kernel for every x86-64 CPU: 16 bytes a vector, four vectors a step.
#include "byte_search_loop.hpp"
#include "byte_words.hpp"

#if defined(__x86_64__)

#include <emmintrin.h>

namespace search {
namespace {

__m128i load(const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

std::uint64_t mask_of(const __m128i (&lanes)[4]) {
    std::uint64_t mask = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(lanes[part]))}
                << (16 * part);
    }
    return mask;
}

struct sse2_steps {
    // A lane gains at most 4 a step and must stay below 256 until it is summed.
    static constexpr std::size_t batch_steps = 63;
    // Measured as for AVX2: a first probe passing in 5.6% of windows, 16.0 ms tested first and
    // 18.4 not; in 22%, 20.8 and 19.9; in 35%, 27.5 and 20.0.
    static constexpr std::size_t gate_first_eighths = 1;
    struct probes {
        __m128i spread[probe_count];
        std::array<std::size_t, probe_count> offsets;
    };
    using counts = __m128i;

    static probes make(const needle& pattern) {
        probes made{};
        for (std::size_t k = 0; k < probe_count; ++k) {
            made.spread[k] = _mm_set1_epi8(pattern.bytes[pattern.probes[k]]);
            made.offsets[k] = pattern.probes[k];
        }
        return made;
    }

    static std::uint64_t line_feeds(const char* at) {
        const __m128i line_feed = _mm_set1_epi8('\n');
        __m128i found[4];
        for (std::size_t part = 0; part < 4; ++part) {
            found[part] = _mm_cmpeq_epi8(load(at + 16 * part), line_feed);
        }
        return mask_of(found);
    }

    // In the word: x86-64 without POPCNT would call the compiler's library.
    static std::size_t ones(std::uint64_t mask) { return byte_words::count_ones(mask); }

    template <bool gate_first, std::size_t probes_used>
    static std::uint64_t step(const probes& made, const char* at, counts& counted) {
        const __m128i line_feed = _mm_set1_epi8('\n');
        __m128i found[4];
        __m128i any = _mm_setzero_si128();
        const char* gate = at + made.offsets[0];
        for (std::size_t part = 0; part < 4; ++part) {
            const __m128i bytes = load(gate + 16 * part);
            counted = _mm_sub_epi8(counted, _mm_cmpeq_epi8(bytes, line_feed));
            found[part] = _mm_cmpeq_epi8(bytes, made.spread[0]);
            any = _mm_or_si128(any, found[part]);
        }
        if (gate_first && _mm_movemask_epi8(any) == 0) {
            return 0;
        }
        for (std::size_t k = 1; k < probes_used; ++k) {
            for (std::size_t part = 0; part < 4; ++part) {
                found[part] = _mm_and_si128(
                    found[part],
                    _mm_cmpeq_epi8(load(at + made.offsets[k] + 16 * part), made.spread[k]));
            }
        }
        return mask_of(found);
    }

    static std::size_t total(counts counted) {
        const __m128i sums = _mm_sad_epu8(counted, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) +
                                        _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
};

} // namespace

const search_kernels* sse2_kernels() {
    static constexpr search_kernels kernels{"sse2", find_first<sse2_steps>,
                                            find_all_lines<sse2_steps>};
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
