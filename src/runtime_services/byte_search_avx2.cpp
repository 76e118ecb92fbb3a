#include "byte_search.hpp"

#if defined(__x86_64__)

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace runtime {
namespace {

#define LORVANE_AVX2 __attribute__((target("avx2")))

// Candidate starts in a 32-byte window: both rare bytes at their offsets.
LORVANE_AVX2 inline __m256i candidates(const char* window, const needle& pattern, __m256i rare,
                                       __m256i second) {
    const __m256i at_rare =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + pattern.rare_offset));
    const __m256i at_second =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + pattern.second_offset));
    return _mm256_and_si256(_mm256_cmpeq_epi8(at_rare, rare), _mm256_cmpeq_epi8(at_second, second));
}

// The first candidate of the mask that holds the whole needle, or -1.
inline std::int64_t verify(std::uint32_t mask, const char* window, const needle& pattern) {
    for (; mask != 0; mask &= mask - 1) {
        const int bit = __builtin_ctz(mask);
        if (std::memcmp(window + bit, pattern.bytes.data(), pattern.bytes.size()) == 0) {
            return bit;
        }
    }
    return -1;
}

LORVANE_AVX2 std::size_t find_avx2(const needle& pattern, text haystack) {
    const std::size_t length = pattern.bytes.size();
    if (length == 1 || haystack.size() < length + 64) {
        return portable_kernels().find(pattern, haystack);
    }
    const char* data = haystack.data();
    // Every load below stays inside haystack: a window's last byte is at most start + 31 +
    // (length - 1), and start + 31 <= last_start.
    const std::size_t candidate_end = haystack.size() - length + 1;
    const __m256i rare = _mm256_set1_epi8(pattern.bytes[pattern.rare_offset]);
    const __m256i second = _mm256_set1_epi8(pattern.bytes[pattern.second_offset]);
    std::size_t start = 0;
    for (; start + 64 <= candidate_end; start += 64) {
        const __m256i low = candidates(data + start, pattern, rare, second);
        const __m256i high = candidates(data + start + 32, pattern, rare, second);
        if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
            continue;
        }
        const auto low_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
        if (const std::int64_t hit = verify(low_mask, data + start, pattern); hit >= 0) {
            return start + static_cast<std::size_t>(hit);
        }
        const auto high_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
        if (const std::int64_t hit = verify(high_mask, data + start + 32, pattern); hit >= 0) {
            return start + 32 + static_cast<std::size_t>(hit);
        }
    }
    return start + portable_kernels().find(pattern, haystack.substr(start));
}

LORVANE_AVX2 std::size_t count_line_feeds_avx2(text haystack) {
    const char* data = haystack.data();
    const std::size_t whole_vectors = haystack.size() / 32;
    const __m256i line_feed = _mm256_set1_epi8('\n');
    std::size_t total = 0;
    std::size_t vector = 0;
    while (vector < whole_vectors) {
        // Each byte lane counts at most 255 hits before it is summed.
        const std::size_t batch_end = vector + std::min<std::size_t>(255, whole_vectors - vector);
        __m256i lanes = _mm256_setzero_si256();
        for (; vector < batch_end; ++vector) {
            const __m256i bytes =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + vector * 32));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(bytes, line_feed));
        }
        const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
        total +=
            static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                     _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
    return total + portable_kernels().count_line_feeds(haystack.substr(whole_vectors * 32));
}

} // namespace

const search_kernels* avx2_kernels() {
    static constexpr search_kernels kernels{"avx2", find_avx2, count_line_feeds_avx2};
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported ? &kernels : nullptr;
}

} // namespace runtime

#else

namespace runtime {

const search_kernels* avx2_kernels() {
    return nullptr;
}

} // namespace runtime

#endif
