// Line numbers kept as decimal text, and the writing of hit lines.
#pragma once

#include "runtime_services/text_io.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lorvane {

// A line number kept as the start of its hit line: decimal digits right-aligned in eleven
// columns (more when the number needs them), then a colon. Counting adds to the digits in
// place, so that writing a hit line formats nothing.
class line_number {
  public:
    line_number();

    // Adds count to the number; most steps change the last digit alone, through a store of
    // the whole word that the hit line's copy then loads back without a stall.
    void advance(std::uint64_t count) {
        const char last = image_[colon - 1];
        if (count >= 10 || static_cast<std::uint64_t>('9' - last) < count) {
            carry(count);
        } else if constexpr (std::endian::native == std::endian::little) {
            std::uint64_t word;
            std::memcpy(&word, image_ + last_word, sizeof word);
            word += count << 8 * (colon - 1 - last_word);
            std::memcpy(image_ + last_word, &word, sizeof word);
        } else {
            image_[colon - 1] = static_cast<char>(last + static_cast<char>(count));
        }
    }

    // The hit line's start: the number in eleven or more columns, then ':'.
    runtime::text image() const {
        const std::size_t from = first_ < colon - width ? first_ : colon - width;
        return {image_ + from, colon + 1 - from};
    }

  private:
    void carry(std::uint64_t count);

    static constexpr std::size_t width = 11;
    // The usual image is image_[16, 28), two loads; the 20 digits of any 64-bit count fit
    // before the colon.
    static constexpr std::size_t colon = 27;
    static constexpr std::size_t last_word = 24; // the word holding the last digit

    alignas(8) char image_[32]; // blanks, then the digits from first_ to colon, then ':'
    std::size_t first_;         // index of the leading digit
};

// Bytes past a hit line that write_hit_line may read when told they can be read: a short line
// is then copied in two 16-byte moves, without a call, which with the line end taken from the
// step's mask took a report of 33.5 M three-byte hit lines from 2.4 to 2.0 times its floor.
constexpr std::size_t hit_line_overread = 32;

// The bytes of a hit line: its number's image, the line, a line feed.
inline std::size_t hit_line_size(const line_number& number, runtime::text line) {
    return number.image().size() + line.size() + 1;
}

// Writes the hit line into room, hit_line_size bytes and output_overrun bytes of slack, and
// returns its end. padded: hit_line_overread bytes past the line's end can be read.
inline char* write_hit_line(char* room, const line_number& number, runtime::text line,
                            bool padded) {
    static_assert(hit_line_overread <= runtime::output_overrun);
    const runtime::text start = number.image();
    // Fixed sizes, copied without a call. Eleven columns and the colon are loaded as a word and
    // a half, as advance stored them: a wider load would wait for the stores.
    constexpr std::size_t usual = 12;
    if (start.size() == usual) {
        std::memcpy(room, start.data(), usual);
    } else {
        std::memcpy(room, start.data(), start.size());
    }
    room += start.size();
    // What is written past the line is overwritten, or never output.
    if (padded && line.size() <= hit_line_overread) {
        std::memcpy(room, line.data(), hit_line_overread);
    } else {
        std::memcpy(room, line.data(), line.size());
    }
    room += line.size();
    *room = '\n';
    return room + 1;
}

// A whole hit line, written to out.
void put_hit_line(runtime::file_handle& out, const line_number& number, runtime::text line);

} // namespace lorvane
