// The kernel for x86-64 CPUs with AVX2: 32 bytes a vector, two vectors a step.
#if defined(__x86_64__)
#define LORVANE_KERNEL_TARGET __attribute__((target("avx2")))
#endif

#include "byte_search_loop.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

namespace search {
namespace {

LORVANE_KERNEL_TARGET __m256i load(const char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

LORVANE_KERNEL_TARGET std::uint64_t mask_of(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

struct avx2_steps {
    // A lane gains at most 2 a step and must stay below 256 until it is summed.
    static constexpr std::size_t batch_steps = 127;
    // Measured on 256 MiB of C headers copied in 1 MiB blocks and searched, tested first and
    // not: a first probe passing in 5.6% of windows, 13.3 and 15.7 ms; in 22%, 17.0 and 15.0;
    // in 87%, 19.0 and 14.9.
    static constexpr std::size_t gate_first_eighths = 1;
    struct probes {
        __m256i spread[probe_count];
        std::array<std::size_t, probe_count> offsets;
    };
    using counts = __m256i;

    LORVANE_KERNEL_TARGET static probes make(const needle& pattern) {
        probes made{};
        for (std::size_t k = 0; k < probe_count; ++k) {
            made.spread[k] = _mm256_set1_epi8(pattern.bytes[pattern.probes[k]]);
            made.offsets[k] = pattern.probes[k];
        }
        return made;
    }

    LORVANE_KERNEL_TARGET static std::uint64_t line_feeds(const char* at) {
        const __m256i line_feed = _mm256_set1_epi8('\n');
        return mask_of(_mm256_cmpeq_epi8(load(at), line_feed),
                       _mm256_cmpeq_epi8(load(at + 32), line_feed));
    }

    // Every CPU with AVX2 has POPCNT.
    LORVANE_KERNEL_TARGET static std::size_t ones(std::uint64_t mask) {
        return static_cast<std::size_t>(__builtin_popcountll(mask));
    }

    template <bool gate_first, std::size_t probes_used>
    LORVANE_KERNEL_TARGET static std::uint64_t step(const probes& made, const char* at,
                                                    counts& counted) {
        const __m256i line_feed = _mm256_set1_epi8('\n');
        const char* gate = at + made.offsets[0];
        const __m256i low = load(gate);
        const __m256i high = load(gate + 32);
        counted = _mm256_sub_epi8(counted, _mm256_cmpeq_epi8(low, line_feed));
        counted = _mm256_sub_epi8(counted, _mm256_cmpeq_epi8(high, line_feed));
        __m256i found_low = _mm256_cmpeq_epi8(low, made.spread[0]);
        __m256i found_high = _mm256_cmpeq_epi8(high, made.spread[0]);
        if constexpr (gate_first) {
            const __m256i any = _mm256_or_si256(found_low, found_high);
            if (_mm256_testz_si256(any, any)) {
                return 0;
            }
        }
        for (std::size_t k = 1; k < probes_used; ++k) {
            const char* probe = at + made.offsets[k];
            found_low = _mm256_and_si256(found_low, _mm256_cmpeq_epi8(load(probe), made.spread[k]));
            found_high =
                _mm256_and_si256(found_high, _mm256_cmpeq_epi8(load(probe + 32), made.spread[k]));
        }
        return mask_of(found_low, found_high);
    }

    LORVANE_KERNEL_TARGET static std::size_t total(counts counted) {
        const __m256i sums = _mm256_sad_epu8(counted, _mm256_setzero_si256());
        return static_cast<std::size_t>(
            _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
            _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
};

} // namespace

const search_kernels* avx2_kernels() {
    static constexpr search_kernels kernels{"avx2", find_first<avx2_steps>,
                                            find_all_lines<avx2_steps>};
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported ? &kernels : nullptr;
}

} // namespace search

#else

namespace search {

const search_kernels* avx2_kernels() {
    return nullptr;
}

} // namespace search

#endif
