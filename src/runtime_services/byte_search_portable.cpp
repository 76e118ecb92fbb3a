// The kernel for any CPU: eight bytes a word, compared with integer arithmetic.
#include "byte_search_loop.hpp"

#include <bit>
#include <cstring>

namespace runtime {
namespace {

constexpr std::uint64_t low_bits = 0x0101010101010101;
constexpr std::uint64_t seven_bits = 0x7f7f7f7f7f7f7f7f;

// Byte i of memory is the word's byte i from the low end, whatever the byte order.
std::uint64_t word_at(const char* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// The high bit of each byte of word that equals the spread one: exact, since no borrow crosses
// a byte.
std::uint64_t equal_high_bits(std::uint64_t word, std::uint64_t spread) {
    const std::uint64_t diff = word ^ spread;
    return ~(((diff & seven_bits) + seven_bits) | diff) & ~seven_bits;
}

// Bit i for byte i, from high bits.
std::uint64_t packed(std::uint64_t high_bits) {
    return ((high_bits >> 7) * 0x0102040810204080) >> 56;
}

struct word_steps {
    static constexpr std::size_t batch_steps = ~std::size_t{0} / 64;
    struct probes {
        std::array<std::uint64_t, probe_count> spread;
        std::array<std::size_t, probe_count> offsets;
    };
    using counts = std::size_t;

    static probes make(const needle& pattern) {
        probes made{};
        for (std::size_t k = 0; k < probe_count; ++k) {
            made.spread[k] =
                low_bits * static_cast<unsigned char>(pattern.bytes[pattern.probes[k]]);
            made.offsets[k] = pattern.probes[k];
        }
        return made;
    }

    static std::uint64_t line_feeds(const char* at) {
        std::uint64_t mask = 0;
        for (std::size_t word = 0; word < 8; ++word) {
            mask |= packed(equal_high_bits(word_at(at + 8 * word), low_bits * '\n')) << (8 * word);
        }
        return mask;
    }

    static std::uint64_t step(const probes& made, const char* at, counts& counted) {
        const char* gate = at + made.offsets[0];
        std::uint64_t passed = 0;
        for (std::size_t word = 0; word < 8; ++word) {
            const std::uint64_t bytes = word_at(gate + 8 * word);
            // The high bits summed into the top byte: at most 8, so no carry is lost.
            counted += ((equal_high_bits(bytes, low_bits * '\n') >> 7) * low_bits) >> 56;
            std::uint64_t found = equal_high_bits(bytes, made.spread[0]);
            for (std::size_t k = 1; k < probe_count && found != 0; ++k) {
                found &= equal_high_bits(word_at(at + made.offsets[k] + 8 * word), made.spread[k]);
            }
            passed |= packed(found) << (8 * word);
        }
        return passed;
    }

    static std::size_t total(counts counted) { return counted; }
};

find_result find_portable(const needle& pattern, text haystack) {
    return search<word_steps>(pattern, haystack);
}

} // namespace

const search_kernels& portable_kernels() {
    static constexpr search_kernels kernels{"portable", find_portable};
    return kernels;
}

} // namespace runtime
