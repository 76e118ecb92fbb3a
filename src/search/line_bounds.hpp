// Where the line around a byte of a buffer starts and ends.
#pragma once

#include "byte_search.hpp"
#include "byte_words.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Where the line around a hit begins and ends. Hit lines are mostly short, so the bytes are
// looked at eight at a time in a word, with a library call only for what lies further off.
namespace search::line_bounds {

// The high bit of each of the eight bytes at bytes that is a line feed, byte i as the word's
// byte i from the low end.
inline std::uint64_t line_feeds_in(const char* bytes) {
    using namespace search::byte_words;
    return equal_high_bits(word_at(bytes), spread('\n'));
}

// Words looked at before the library takes over.
constexpr std::size_t near_words = 8;

// Index of the first line feed of region at or after from, or region's end.
inline std::size_t line_end(text region, std::size_t from) {
    for (std::size_t word = 0; word < near_words && from + 8 <= region.size(); ++word) {
        if (const std::uint64_t found = line_feeds_in(region.data() + from)) {
            return from + static_cast<std::size_t>(std::countr_zero(found)) / 8;
        }
        from += 8;
    }
    const void* line_feed = std::memchr(region.data() + from, '\n', region.size() - from);
    return line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - region.data())
                     : region.size();
}

// Index just past the last line feed of region before before, at or after from; from when
// there is none.
inline std::size_t line_start(text region, std::size_t from, std::size_t before) {
    for (std::size_t word = 0; word < near_words && before >= from + 8; ++word) {
        if (const std::uint64_t found = line_feeds_in(region.data() + before - 8)) {
            return before - static_cast<std::size_t>(std::countl_zero(found)) / 8;
        }
        before -= 8;
    }
    const void* line_feed = memrchr(region.data() + from, '\n', before - from);
    return line_feed
               ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - region.data()) + 1
               : from;
}

} // namespace search::line_bounds
