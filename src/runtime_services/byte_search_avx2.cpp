#include "byte_search.hpp"

#if defined(__x86_64__)

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace runtime {
namespace {

#define LORVANE_AVX2 __attribute__((target("avx2")))

// Out of line, so that a call to memcmp clobbers no register of the scan loop.
[[gnu::noinline]] bool same_long_bytes(const char* left, const char* right, std::size_t length) {
    return std::memcmp(left, right, length) == 0;
}

inline bool same_bytes(const char* left, const char* right, std::size_t length) {
    if (length > 16) {
        return same_long_bytes(left, right, length);
    }
    // Short needles, the common case, are cheaper to compare here than through a call.
    for (std::size_t at = 0; at < length; ++at) {
        if (left[at] != right[at]) {
            return false;
        }
    }
    return true;
}

// The first candidate start of the mask that holds the whole needle, or -1.
inline std::int64_t verify(std::uint64_t mask, const char* window, const needle& pattern) {
    for (; mask != 0; mask &= mask - 1) {
        const int bit = __builtin_ctzll(mask);
        if (same_bytes(window + bit, pattern.bytes.data(), pattern.bytes.size())) {
            return bit;
        }
    }
    return -1;
}

LORVANE_AVX2 inline __m256i load(const char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

LORVANE_AVX2 inline std::size_t lane_sum(__m256i lanes) {
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    return static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                    _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
}

LORVANE_AVX2 inline std::uint64_t mask_of(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

inline std::size_t line_feeds_in(const char* first, std::size_t count) {
    return static_cast<std::size_t>(std::count(first, first + count, '\n'));
}

// Looks at 64 candidate starts a step and counts line feeds in the same pass, so that a block
// is read once. The bytes at the rare byte's offset serve both: step k loads and counts bytes
// [64k + rare_offset, 64k + rare_offset + 64), and the second byte is loaded only where the
// rare one turned up. The needle holds no line feed, which keeps the count exact at a hit.
LORVANE_AVX2 find_result find_avx2(const needle& pattern, text haystack) {
    const std::size_t length = pattern.bytes.size();
    if (haystack.size() < length + 64) {
        return portable_kernels().find(pattern, haystack);
    }
    const char* data = haystack.data();
    // Every load stays inside haystack: a step's last byte read is at most start + 63 +
    // (length - 1), and start + 63 < candidate_end.
    const std::size_t candidate_end = haystack.size() - length + 1;
    const std::size_t rare_offset = pattern.rare_offset;
    const __m256i rare = _mm256_set1_epi8(pattern.bytes[rare_offset]);
    const __m256i second = _mm256_set1_epi8(pattern.bytes[pattern.second_offset]);
    const __m256i line_feed = _mm256_set1_epi8('\n');
    std::size_t line_feeds = line_feeds_in(data, rare_offset); // of [0, start + rare_offset)
    std::size_t start = 0;
    while (start + 64 <= candidate_end) {
        // A byte lane gains at most 2 a step and must stay below 256 until it is summed.
        const std::size_t steps = std::min<std::size_t>(127, (candidate_end - start) / 64);
        const std::size_t batch_end = start + steps * 64;
        __m256i lanes = _mm256_setzero_si256();
        for (; start < batch_end; start += 64) {
            const char* at_rare = data + start + rare_offset;
            const __m256i rare_low = load(at_rare);
            const __m256i rare_high = load(at_rare + 32);
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(rare_low, line_feed));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(rare_high, line_feed));
            const __m256i found_low = _mm256_cmpeq_epi8(rare_low, rare);
            const __m256i found_high = _mm256_cmpeq_epi8(rare_high, rare);
            const __m256i any = _mm256_or_si256(found_low, found_high);
            if (!_mm256_testz_si256(any, any)) {
                const char* at_second = data + start + pattern.second_offset;
                const std::uint64_t candidates = mask_of(
                    _mm256_and_si256(found_low, _mm256_cmpeq_epi8(load(at_second), second)),
                    _mm256_and_si256(found_high, _mm256_cmpeq_epi8(load(at_second + 32), second)));
                if (const std::int64_t hit = verify(candidates, data + start, pattern); hit >= 0) {
                    // The step is counted whole: take back its line feeds from the hit on.
                    // The hit's own bytes hold none, so only bytes after them can have one.
                    const std::uint64_t feeds = mask_of(_mm256_cmpeq_epi8(rare_low, line_feed),
                                                        _mm256_cmpeq_epi8(rare_high, line_feed));
                    const std::int64_t before = hit - static_cast<std::int64_t>(rare_offset);
                    const std::uint64_t after =
                        before <= 0 ? feeds : feeds & ~((std::uint64_t{1} << before) - 1);
                    return {start + static_cast<std::size_t>(hit),
                            line_feeds + lane_sum(lanes) -
                                static_cast<std::size_t>(__builtin_popcountll(after))};
                }
            }
        }
        line_feeds += lane_sum(lanes);
    }
    // The tail counts from start, and [start, start + rare_offset) is counted already.
    line_feeds -= line_feeds_in(data + start, rare_offset);
    const find_result tail = portable_kernels().find(pattern, haystack.substr(start));
    return {start + tail.offset, line_feeds + tail.line_feeds};
}

} // namespace

const search_kernels* avx2_kernels() {
    static constexpr search_kernels kernels{"avx2", find_avx2};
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
