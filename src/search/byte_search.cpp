// Preparing the search string, Two-Way, and the choice of kernel.
#include "byte_search.hpp"

#include "byte_words.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace search {
namespace {

// How often a byte turns up in source code and prose, on a rough scale of 0 to 255.
constexpr std::array<unsigned char, 256> byte_frequency = [] {
    std::array<unsigned char, 256> rank{};
    const auto grade = [&rank](const char* bytes, int first, int step) {
        for (int score = first; *bytes != '\0'; ++bytes, score -= step) {
            rank[static_cast<unsigned char>(*bytes)] = static_cast<unsigned char>(score);
        }
    };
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

using probe_set = std::array<std::size_t, probe_count>;

unsigned char rarity(text bytes, std::size_t offset) {
    return byte_frequency[static_cast<unsigned char>(bytes[offset])];
}

// Where each byte value stands in a needle, gathered in one pass: its first offsets, and each
// value's distance from its last place to the end.
struct byte_places {
    static constexpr std::size_t kept = probe_count; // offsets kept for each value
    std::array<std::array<std::size_t, kept>, 256> first{};
    std::array<unsigned char, 256> count{}; // of the kept offsets
    std::array<std::size_t, 256> last_byte_shift{};

    explicit byte_places(text bytes) {
        const std::size_t size = bytes.size();
        last_byte_shift.fill(size);
        for (std::size_t offset = 0; offset < size;) {
            const auto value = static_cast<unsigned char>(bytes[offset]);
            std::size_t next = offset + 1; // past the bytes equal to value from offset on
            // A run of eight or more is skipped at once: a long pattern may be one byte
            // repeated. Shorter runs cost less a byte at a time.
            if (next + 8 <= size &&
                byte_words::word_at(bytes.data() + next) == byte_words::spread(value)) {
                next += byte_words::equal_prefix(bytes.data() + next, bytes.data() + offset,
                                                 size - next);
            }
            for (std::size_t place = offset; place < next && count[value] < kept; ++place) {
                first[value][count[value]++] = place;
            }
            last_byte_shift[value] = size - next;
            offset = next;
        }
    }
};

// The rarest offset first, then the rarest of those whose byte differs from every one chosen,
// the earliest among equals; offsets of a byte already chosen only when no other is left.
probe_set rarest_probes(const byte_places& places) {
    probe_set probes{};
    std::array<unsigned char, 256> used{}; // offsets of each value chosen so far
    for (std::size_t chosen = 0; chosen < probe_count; ++chosen) {
        bool found = false;
        bool best_differs = false;
        std::size_t best_offset = 0;
        unsigned char best_rarity = 0;
        int best_value = 0;
        for (int value = 0; value < 256; ++value) {
            if (used[value] >= places.count[value]) {
                continue;
            }
            const bool differs = used[value] == 0;
            const std::size_t offset = places.first[value][used[value]];
            const unsigned char rarity = byte_frequency[static_cast<std::size_t>(value)];
            if (!found || (differs && !best_differs) ||
                (differs == best_differs &&
                 (rarity < best_rarity || (rarity == best_rarity && offset < best_offset)))) {
                found = true;
                best_differs = differs;
                best_offset = offset;
                best_rarity = rarity;
                best_value = value;
            }
        }
        if (!found) {
            probes[chosen] = probes[0];
            continue;
        }
        probes[chosen] = best_offset;
        ++used[best_value];
    }
    return probes;
}

// The given offsets, the rarest first.
probe_set gated(probe_set probes, text bytes) {
    const auto rarest = std::min_element(probes.begin(), probes.end(), [&](auto left, auto right) {
        return rarity(bytes, left) < rarity(bytes, right);
    });
    std::iter_swap(probes.begin(), rarest);
    return probes;
}

// How often the probes' bytes, in their places, recur within the needle (in its first 64 KiB):
// a periodic text that looks like the needle passes the filter about as often.
std::size_t recurrences(text bytes, const probe_set& probes) {
    const std::size_t low = *std::min_element(probes.begin(), probes.end());
    const std::size_t span = *std::max_element(probes.begin(), probes.end()) - low;
    const std::size_t places = std::min(bytes.size() - span, std::size_t{1} << 16);
    std::size_t count = 0;
    for (std::size_t place = 0; place < places; ++place) {
        count += std::all_of(probes.begin(), probes.end(),
                             [&](std::size_t k) { return bytes[place + k - low] == bytes[k]; });
    }
    return count;
}

// Where the needle's longest opening repetition stops: for a unit of up to 256 bytes, the
// first byte that differs from the byte a unit before it (looked for in the first 64 KiB past
// the unit). A text made of that unit passes, at every unit, each probe in front of it. 0 if
// no repetition stops inside the needle.
std::size_t repetition_break(text bytes) {
    const std::size_t longest_unit = std::min<std::size_t>(bytes.size() - 1, 256);
    std::size_t longest = 0;
    for (std::size_t unit = 1; unit <= longest_unit; ++unit) {
        const std::size_t end = std::min(bytes.size(), unit + (std::size_t{1} << 16));
        const std::size_t at =
            unit + byte_words::equal_prefix(bytes.data() + unit, bytes.data(), end - unit);
        if (at > unit && at < end && at > longest) {
            longest = at;
        }
    }
    return longest;
}

// For a needle longer than the probes: its rarest bytes, unless its first or last bytes recur
// less within it, as the end of a periodic needle does. When every probe lies inside the
// needle's opening repetition, the commonest moves to the byte that breaks it.
probe_set choose_probes(text bytes, const byte_places& places) {
    const std::size_t length = bytes.size();
    probe_set best = rarest_probes(places);
    if (length <= probe_count) {
        return best;
    }
    std::size_t best_recurrences = recurrences(bytes, best);
    for (const probe_set& other :
         {probe_set{0, 1, 2, 3}, probe_set{length - 4, length - 3, length - 2, length - 1}}) {
        const std::size_t count = recurrences(bytes, other);
        if (count < best_recurrences) {
            best = gated(other, bytes);
            best_recurrences = count;
        }
    }
    const std::size_t cut = repetition_break(bytes);
    if (cut != 0 && *std::max_element(best.begin(), best.end()) < cut) {
        *std::max_element(best.begin() + 1, best.end(), [&](auto left, auto right) {
            return rarity(bytes, left) < rarity(bytes, right);
        }) = cut;
        best = gated(best, bytes);
    }
    return best;
}

struct split {
    std::size_t position; // the start of the maximal suffix
    std::size_t period;   // the period of that suffix
};

// Bytes that agree in a row before the rest of their run is compared a block at a time: a
// random pattern's runs end sooner, and stepping costs less than a compare's call.
constexpr std::size_t long_agreement = 64;

// The maximal suffix of bytes under byte order, or under its reverse.
split maximal_suffix(text bytes, bool reversed) {
    const auto* x = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = bytes.size();
    std::size_t suffix = 0;    // start of the maximal suffix so far
    std::size_t candidate = 1; // start of a suffix that may be larger
    std::size_t k = 0;         // the two suffixes agree on their first k bytes
    std::size_t period = 1;    // the period of bytes[suffix, candidate + k)
    std::size_t agreed = 0;    // bytes that agreed in a row
    while (candidate + k < length) {
        const unsigned char a = x[candidate + k];
        const unsigned char b = x[suffix + k];
        if (a == b) {
            if (++agreed < long_agreement) {
                if (k + 1 == period) {
                    candidate += period;
                    k = 0;
                } else {
                    ++k;
                }
                continue;
            }
            // bytes[suffix, candidate + k) has the period, and candidate - suffix is a multiple
            // of it: the bytes that agree next are those equal to the byte a period before.
            const std::size_t at = candidate + k;
            const std::size_t run = byte_words::equal_prefix(
                bytes.data() + at, bytes.data() + at - period, length - at);
            candidate += (k + run) / period * period;
            k = (k + run) % period;
            agreed = 0;
            continue;
        }
        agreed = 0;
        if (reversed ? a > b : a < b) {
            candidate += k + 1;
            k = 0;
            period = candidate - suffix;
        } else {
            suffix = candidate;
            candidate = suffix + 1;
            k = 0;
            period = 1;
        }
    }
    return {suffix, period};
}

} // namespace

needle prepare_needle(text bytes) {
    needle prepared;
    prepared.bytes = bytes;
    const byte_places places(bytes);
    prepared.probes = choose_probes(bytes, places);
    prepared.probes_cover = bytes.size() <= probe_count;
    const split forward = maximal_suffix(bytes, false);
    const split backward = maximal_suffix(bytes, true);
    const split critical = forward.position >= backward.position ? forward : backward;
    prepared.critical = critical.position;
    // Periodic: bytes[0, critical) == bytes[period, period + critical).
    if (std::memcmp(bytes.data(), bytes.data() + critical.period, critical.position) == 0) {
        prepared.left_mismatch = {needle::shift::kind::by_period, critical.period};
    } else {
        prepared.left_mismatch = {needle::shift::kind::past_the_halves,
                                  std::max(critical.position, bytes.size() - critical.position) +
                                      1};
    }
    prepared.last_byte_shift = places.last_byte_shift;
    return prepared;
}

std::size_t matching_prefix(const char* at, const needle& pattern) {
    return byte_words::equal_prefix(at, pattern.bytes.data(), pattern.bytes.size());
}

search_state fresh_search_state() {
    return {};
}

namespace {

// Every vector kernel, the fastest first; the portable one runs everywhere.
constexpr const search_kernels* (*vector_kernels[])() = {avx2_kernels, sse2_kernels, neon_kernels};

} // namespace

std::vector<const search_kernels*> runnable_kernels() {
    std::vector<const search_kernels*> runnable = {&portable_kernels()};
    for (const auto kernels : vector_kernels) {
        if (const search_kernels* found = kernels()) {
            runnable.push_back(found);
        }
    }
    return runnable;
}

const search_kernels* kernels_named(std::string_view name) {
    for (const search_kernels* kernels : runnable_kernels()) {
        if (name == kernels->name) {
            return kernels;
        }
    }
    return nullptr;
}

const search_kernels& fixed_kernels(std::string_view name) {
    if (const search_kernels* found = kernels_named(name)) {
        return *found;
    }
    throw std::runtime_error("this build's search kernel, " + std::string(name) +
                             ", cannot run on this CPU");
}

const search_kernels& best_kernels() {
    static const search_kernels& chosen = []() -> const search_kernels& {
#ifdef LORVANE_FIXED_KERNEL
        return fixed_kernels(LORVANE_FIXED_KERNEL);
#else
        const std::vector<const search_kernels*> runnable = runnable_kernels();
        return *runnable[runnable.size() > 1 ? 1 : 0]; // the fastest vector kernel, if any
#endif
    }();
    return chosen;
}

} // namespace search
