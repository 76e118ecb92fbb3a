// The kernel for arm64 CPUs: 16 bytes a vector, four vectors a step.
#include "byte_search_loop.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace search {
namespace {

uint8x16_t load(const char* at) {
    return vld1q_u8(reinterpret_cast<const std::uint8_t*>(at));
}

// Bit i of the mask for byte i of the four vectors: each byte keeps its own bit, and three
// pairwise additions fold the 64 bytes into 8.
std::uint64_t mask_of(const uint8x16_t (&found)[4]) {
    static constexpr std::uint8_t bit_values[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                    1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vld1q_u8(bit_values);
    const uint8x16_t first = vpaddq_u8(vandq_u8(found[0], bits), vandq_u8(found[1], bits));
    const uint8x16_t second = vpaddq_u8(vandq_u8(found[2], bits), vandq_u8(found[3], bits));
    const uint8x16_t quarters = vpaddq_u8(first, second);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quarters, quarters)), 0);
}

struct neon_steps {
    // A lane gains at most 4 a step and must stay below 256 until it is summed.
    static constexpr std::size_t batch_steps = 63;
    // As for SSE2, whose steps these mirror: not measured on an arm64 CPU.
    static constexpr std::size_t gate_first_eighths = 1;
    struct probes {
        uint8x16_t spread[probe_count];
        std::array<std::size_t, probe_count> offsets;
    };
    using counts = uint8x16_t;

    static probes make(const needle& pattern) {
        probes made{};
        for (std::size_t k = 0; k < probe_count; ++k) {
            made.spread[k] =
                vdupq_n_u8(static_cast<std::uint8_t>(pattern.bytes[pattern.probes[k]]));
            made.offsets[k] = pattern.probes[k];
        }
        return made;
    }

    static std::uint64_t line_feeds(const char* at) {
        const uint8x16_t line_feed = vdupq_n_u8('\n');
        uint8x16_t found[4];
        for (std::size_t part = 0; part < 4; ++part) {
            found[part] = vceqq_u8(load(at + 16 * part), line_feed);
        }
        return mask_of(found);
    }

    // The vector unit counts the bits.
    static std::size_t ones(std::uint64_t mask) {
        return static_cast<std::size_t>(__builtin_popcountll(mask));
    }

    template <bool gate_first, std::size_t probes_used>
    static std::uint64_t step(const probes& made, const char* at, counts& counted) {
        const uint8x16_t line_feed = vdupq_n_u8('\n');
        uint8x16_t found[4];
        uint8x16_t any = vdupq_n_u8(0);
        const char* gate = at + made.offsets[0];
        for (std::size_t part = 0; part < 4; ++part) {
            const uint8x16_t bytes = load(gate + 16 * part);
            counted = vsubq_u8(counted, vceqq_u8(bytes, line_feed));
            found[part] = vceqq_u8(bytes, made.spread[0]);
            any = vorrq_u8(any, found[part]);
        }
        if (gate_first && vmaxvq_u8(any) == 0) {
            return 0;
        }
        for (std::size_t k = 1; k < probes_used; ++k) {
            for (std::size_t part = 0; part < 4; ++part) {
                found[part] = vandq_u8(
                    found[part], vceqq_u8(load(at + made.offsets[k] + 16 * part), made.spread[k]));
            }
        }
        return mask_of(found);
    }

    static std::size_t total(counts counted) { return vaddlvq_u8(counted); }
};

} // namespace

const search_kernels* neon_kernels() {
    static constexpr search_kernels kernels{"neon", find_first<neon_steps>,
                                            find_all_lines<neon_steps>};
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
