// The kernel for any CPU: eight bytes a word, compared with integer arithmetic.
#include "byte_search_loop.hpp"
#include "byte_words.hpp"

namespace search {
namespace {

using byte_words::equal_high_bits;
using byte_words::low_bits;
using byte_words::spread;
using byte_words::word_at;

// Bit i for byte i, from high bits.
std::uint64_t packed(std::uint64_t high_bits) {
    return ((high_bits >> 7) * 0x0102040810204080) >> 56;
}

struct word_steps {
    static constexpr std::size_t batch_steps = ~std::size_t{0} / 64;
    // Always: a word's probes stop at the first that fails, which pays on most texts. Testing
    // every probe took 256 MiB of C headers from 145.6 to 97.4 ms for a dense three-letter
    // search, but a periodic text (abc repeated, abcabcb) from 21.9 to 25.0 ms.
    static constexpr std::size_t gate_first_eighths = 8;
    struct probes {
        std::array<std::uint64_t, probe_count> spread;
        std::array<std::size_t, probe_count> offsets;
    };
    using counts = std::size_t;

    static probes make(const needle& pattern) {
        probes made{};
        for (std::size_t k = 0; k < probe_count; ++k) {
            made.spread[k] = spread(static_cast<unsigned char>(pattern.bytes[pattern.probes[k]]));
            made.offsets[k] = pattern.probes[k];
        }
        return made;
    }

    static std::uint64_t line_feeds(const char* at) {
        std::uint64_t mask = 0;
        for (std::size_t word = 0; word < 8; ++word) {
            mask |= packed(equal_high_bits(word_at(at + 8 * word), spread('\n'))) << (8 * word);
        }
        return mask;
    }

    // In the word: a count instruction is not on every CPU.
    static std::size_t ones(std::uint64_t mask) { return byte_words::count_ones(mask); }

    template <bool gate_first, std::size_t probes_used>
    requires gate_first static std::uint64_t step(const probes& made, const char* at,
                                                  counts& counted) {
        const char* gate = at + made.offsets[0];
        std::uint64_t passed = 0;
        for (std::size_t word = 0; word < 8; ++word) {
            const std::uint64_t bytes = word_at(gate + 8 * word);
            // The high bits summed into the top byte: at most 8, so no carry is lost.
            counted += ((equal_high_bits(bytes, spread('\n')) >> 7) * low_bits) >> 56;
            std::uint64_t found = equal_high_bits(bytes, made.spread[0]);
            for (std::size_t k = 1; k < probes_used && found != 0; ++k) {
                found &= equal_high_bits(word_at(at + made.offsets[k] + 8 * word), made.spread[k]);
            }
            passed |= packed(found) << (8 * word);
        }
        return passed;
    }

    static std::size_t total(counts counted) { return counted; }
};

} // namespace

const search_kernels& portable_kernels() {
    static constexpr search_kernels kernels{"portable", find_first<word_steps>,
                                            find_all_lines<word_steps>};
    return kernels;
}

} // namespace search
