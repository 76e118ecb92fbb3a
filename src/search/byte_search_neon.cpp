// The kernel for arm64 CPUs: 16 bytes a vector, four vectors a step.
#include "vector_steps.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace search {
namespace {

struct neon_lanes {
    using vector = uint8x16_t;
    static constexpr std::size_t width = 16;
    // As for SSE2, whose steps these mirror: not measured on an arm64 CPU.
    static constexpr std::size_t gate_first_eighths = 1;

    static vector load(const char* at) {
        return vld1q_u8(reinterpret_cast<const std::uint8_t*>(at));
    }
    static vector splat(char byte) { return vdupq_n_u8(static_cast<std::uint8_t>(byte)); }
    static vector equal(vector a, vector b) { return vceqq_u8(a, b); }
    static vector both(vector a, vector b) { return vandq_u8(a, b); }
    static vector either(vector a, vector b) { return vorrq_u8(a, b); }
    static bool none(vector v) { return vmaxvq_u8(v) == 0; }
    // Each byte keeps its own bit, and three pairwise additions fold the 64 bytes into 8.
    static std::uint64_t mask(const vector (&parts)[4]) {
        static constexpr std::uint8_t bit_values[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                        1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t bits = vld1q_u8(bit_values);
        const uint8x16_t first = vpaddq_u8(vandq_u8(parts[0], bits), vandq_u8(parts[1], bits));
        const uint8x16_t second = vpaddq_u8(vandq_u8(parts[2], bits), vandq_u8(parts[3], bits));
        const uint8x16_t quarters = vpaddq_u8(first, second);
        return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quarters, quarters)), 0);
    }
    // Set lanes are all ones, minus one: subtracting them counts.
    static vector add_matches(vector counts, vector matches) { return vsubq_u8(counts, matches); }
    static std::size_t sum(vector counts) { return vaddlvq_u8(counts); }
    // The vector unit counts the bits.
    static std::size_t ones(std::uint64_t mask) {
        return static_cast<std::size_t>(__builtin_popcountll(mask));
    }
};

} // namespace

const search_kernels* neon_kernels() {
    using steps = vector_steps<neon_lanes>;
    static constexpr search_kernels kernels{"neon", find_first<steps>, find_all_lines<steps>};
    return &kernels;
}

} // namespace search

#else

namespace search {

const search_kernels* neon_kernels() {
    return nullptr;
}

} // namespace search

#endif
