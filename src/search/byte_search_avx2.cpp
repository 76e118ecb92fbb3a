// The kernel for x86-64 CPUs with AVX2: 32 bytes a vector, two vectors a step.
#if defined(__x86_64__)
#define LORVANE_KERNEL_TARGET __attribute__((target("avx2")))
#endif

#include "vector_steps.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

namespace search {
namespace {

struct avx2_lanes {
    using vector = __m256i;
    static constexpr std::size_t width = 32;
    // Measured on 256 MiB of C headers copied in 1 MiB blocks and searched, tested first and
    // not: a first probe passing in 5.6% of windows, 13.3 and 15.7 ms; in 22%, 17.0 and 15.0;
    // in 87%, 19.0 and 14.9.
    static constexpr std::size_t gate_first_eighths = 1;

    LORVANE_KERNEL_TARGET static vector load(const char* at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    LORVANE_KERNEL_TARGET static vector splat(char byte) { return _mm256_set1_epi8(byte); }
    LORVANE_KERNEL_TARGET static vector equal(vector a, vector b) {
        return _mm256_cmpeq_epi8(a, b);
    }
    LORVANE_KERNEL_TARGET static vector both(vector a, vector b) { return _mm256_and_si256(a, b); }
    LORVANE_KERNEL_TARGET static vector either(vector a, vector b) { return _mm256_or_si256(a, b); }
    LORVANE_KERNEL_TARGET static bool none(vector v) { return _mm256_testz_si256(v, v) != 0; }
    LORVANE_KERNEL_TARGET static std::uint64_t mask(const vector (&parts)[2]) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(parts[0])) |
               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(parts[1]))} << 32;
    }
    // Set lanes are all ones, minus one: subtracting them counts.
    LORVANE_KERNEL_TARGET static vector add_matches(vector counts, vector matches) {
        return _mm256_sub_epi8(counts, matches);
    }
    LORVANE_KERNEL_TARGET static std::size_t sum(vector counts) {
        const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
        return static_cast<std::size_t>(
            _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
            _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
    // Every CPU with AVX2 has POPCNT.
    LORVANE_KERNEL_TARGET static std::size_t ones(std::uint64_t mask) {
        return static_cast<std::size_t>(__builtin_popcountll(mask));
    }
};

} // namespace

const search_kernels* avx2_kernels() {
    using steps = vector_steps<avx2_lanes>;
    static constexpr search_kernels kernels{"avx2", find_first<steps>, find_all_lines<steps>};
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
