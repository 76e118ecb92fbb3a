/*
 * Searches a text for one byte string and counts the line feeds before the hit. A needle is
 * prepared first, by ranking its bytes against a table of rough frequencies; the scan then jumps
 * between places where its rarest byte occurs and compares the whole needle only there. Callers
 * reach the scan through a table of kernels, picked by what the CPU supports.
 */
#include "byte_search.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace runtime {
namespace {

// How often a byte turns up in source code and prose, on a rough scale of 0 to 255.
constexpr std::array<unsigned char, 256> byte_frequency = [] {
    std::array<unsigned char, 256> rank{};
    // Scores fall by step along the string: 'e' gets 250, 't' 244 and 'z' 100.
    const auto grade = [&rank](const char* bytes, int first, int step) {
        for (int score = first; *bytes != '\0'; ++bytes, score -= step) {
            rank[static_cast<unsigned char>(*bytes)] = static_cast<unsigned char>(score);
        }
    };
    // Control and non-ASCII bytes keep rank 0 unless graded below, so a needle that holds one is
    // searched by it.
    for (int byte = 0x20; byte < 0x7f; ++byte) {
        rank[byte] = 60;
    }
    grade("etaoinsrlcdhupmfgbywvkxqjz", 250, 6);
    grade("_,.;()=*/-\"'{}<>[]#:&|!+%", 170, 4);
    grade("0123456789", 130, 3);
    grade("SETRCAINODLPMFUBGHWKVXYJQZ", 110, 3);
    rank[' '] = 255;
    rank['\t'] = 160;
    return rank;
}();

std::size_t first_occurrence(const needle& pattern, text haystack) {
    const std::size_t length = pattern.bytes.size();
    if (haystack.size() < length) {
        return haystack.size();
    }
    const int rare = static_cast<unsigned char>(pattern.bytes[pattern.rare_offset]);
    const std::size_t last_start = haystack.size() - length;
    for (std::size_t start = 0; start <= last_start;) {
        // The length stops at the last start where the needle still fits, so the memcmp below
        // stays inside the haystack.
        const void* candidate = std::memchr(haystack.data() + start + pattern.rare_offset, rare,
                                            last_start - start + 1);
        if (candidate == nullptr) {
            break;
        }
        start = static_cast<std::size_t>(static_cast<const char*>(candidate) - haystack.data()) -
                pattern.rare_offset;
        if (std::memcmp(haystack.data() + start, pattern.bytes.data(), length) == 0) {
            return start;
        }
        ++start;
    }
    return haystack.size();
}

// With no hit the offset is the haystack's size, so all its line feeds are counted.
find_result find_portable(const needle& pattern, text haystack) {
    const std::size_t offset = first_occurrence(pattern, haystack);
    const auto before = haystack.begin() + static_cast<std::ptrdiff_t>(offset);
    return {offset, static_cast<std::size_t>(std::count(haystack.begin(), before, '\n'))};
}

} // namespace

needle prepare_needle(text bytes) {
    const auto rarity = [bytes](std::size_t offset) {
        return byte_frequency[static_cast<unsigned char>(bytes[offset])];
    };
    std::size_t rare = 0;
    for (std::size_t offset = 1; offset < bytes.size(); ++offset) {
        if (rarity(offset) < rarity(rare)) {
            rare = offset;
        }
    }
    // The second byte should differ from the first, or both compare the same thing.
    std::size_t second = rare;
    bool second_differs = false;
    for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
        const bool differs = bytes[offset] != bytes[rare];
        // Any other offset beats the initial one, a differing byte beats an equal one, and rank
        // decides the rest. For "size_t", 'z' (100) is rare and '_' (170) replaces 's' (214) as
        // second.
        if (offset != rare && (second == rare || (differs && !second_differs) ||
                               (differs == second_differs && rarity(offset) < rarity(second)))) {
            second = offset;
            second_differs = differs;
        }
    }
    return {bytes, rare, second};
}

const search_kernels& portable_kernels() {
    static constexpr search_kernels kernels{"portable", find_portable};
    return kernels;
}

const search_kernels& best_kernels() {
    static const search_kernels& chosen = avx2_kernels() ? *avx2_kernels() : portable_kernels();
    return chosen;
}

} // namespace runtime
