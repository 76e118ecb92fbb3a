// Crochemore and Perrin's Two-Way search, linear in the text and the pattern.
#include "two_way.hpp"

#include <algorithm>

namespace search {

// Crochemore and Perrin's Two-Way search: the right half is compared forward from the critical
// split, then the left half backward; a periodic needle remembers the prefix that a shift by
// its period keeps matched (needle::shift). Where nothing is remembered, the window's last byte may
// first skip places that cannot match.
std::size_t two_way_find(const needle& pattern, const char* data, std::size_t size,
                         std::size_t from) {
    const char* x = pattern.bytes.data();
    const std::size_t length = pattern.bytes.size();
    if (size < length) {
        return size;
    }
    const std::size_t last = size - length;
    std::size_t memory = 0; // data[place, place + memory) is known to match
    for (std::size_t place = from; place <= last;) {
        if (memory == 0) {
            const std::size_t skip =
                pattern.last_byte_shift[static_cast<unsigned char>(data[place + length - 1])];
            if (skip != 0) {
                place += skip;
                continue;
            }
        }
        std::size_t right = std::max(pattern.critical, memory);
        while (right < length && x[right] == data[place + right]) {
            ++right;
        }
        if (right < length) {
            place += right - pattern.critical + 1;
            memory = 0;
            continue;
        }
        std::size_t left = pattern.critical;
        while (left > memory && x[left - 1] == data[place + left - 1]) {
            --left;
        }
        if (left <= memory) {
            return place;
        }
        const needle::shift& shift = pattern.left_mismatch;
        place += shift.distance;
        memory = shift.kind == needle::shift::kind::by_period ? length - shift.distance : 0;
    }
    return size;
}

} // namespace search
