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
            if (std::endian::native != std::endian::little || !add_to_last_digits(count)) {
                carry(count);
            }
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

    // Adds count to the last eight digits at once, a digit a byte, with no loop over the
    // carries: the count between dense hits mostly carries, and a loop's end is mispredicted.
    // False, changing nothing, when the count or the sum needs more than eight digits.
    bool add_to_last_digits(std::uint64_t count) {
        constexpr std::uint64_t bytes = 0x0101010101010101;
        if (count >= 100000000) {
            return false;
        }
        // The digits image_[19, 27) from the two words that write_hit_line loads, so that their
        // stores below are forwarded to those loads whole.
        static_assert(colon - width + 8 == last_word && colon - 8 == colon - width + 3);
        std::uint64_t front, back; // image_[16, 24) and image_[24, 32)
        std::memcpy(&front, image_ + colon - width, sizeof front);
        std::memcpy(&back, image_ + last_word, sizeof back);
        const std::uint64_t word = front >> 24 | back << 40;
        // Blanks and digits to digit values, the last digit in the low byte.
        const std::uint64_t digits = __builtin_bswap64(word & 0x0f * bytes);
        // Each byte plus 0xf6 carries out exactly when its digit sum reaches ten.
        std::uint64_t sum;
        if (__builtin_add_overflow(digits + 0xf6 * bytes, decimal_bytes(count), &sum)) {
            return false;
        }
        sum -= (sum >> 7 & bytes) * 0xf6; // bytes that did not carry out
        // The number's digits in text order; those before its leading digit become blanks,
        // unless the number is longer than eight digits. The last digit always shows.
        const std::uint64_t text = __builtin_bswap64(sum);
        const std::size_t blanks =
            first_ < colon - 8 ? 0
                               : static_cast<std::size_t>(__builtin_ctzll(text | bytes << 56)) / 8;
        const std::uint64_t shown = ~std::uint64_t{0} << 8 * blanks;
        const std::uint64_t added = text | (shown & '0' * bytes) | (~shown & ' ' * bytes);
        front = (front & 0xffffff) | added << 24;
        back = (back & ~std::uint64_t{0xffffff}) | added >> 40;
        std::memcpy(image_ + colon - width, &front, sizeof front);
        std::memcpy(image_ + last_word, &back, sizeof back);
        first_ = first_ < colon - 8 + blanks ? first_ : colon - 8 + blanks;
        return true;
    }

    // The decimal digits of count < 10^8, a byte each, the last digit in the low byte: halves,
    // quarters and digits split in lanes by multiplying with reciprocals exact at these sizes.
    static std::uint64_t decimal_bytes(std::uint64_t count) {
        const std::uint64_t halves = count % 10000 | count / 10000 << 32;
        const std::uint64_t hundreds = (halves * 10486) >> 20 & 0x0000007f0000007f;
        const std::uint64_t quarters = (halves - hundreds * 100) | hundreds << 16;
        const std::uint64_t tens = (quarters * 103) >> 10 & 0x000f000f000f000f;
        return (quarters - tens * 10) | tens << 8;
    }

    static constexpr std::size_t width = 11;
    // The usual image is image_[16, 28), two loads; the 20 digits of any 64-bit count fit
    // before the colon.
    static constexpr std::size_t colon = 27;
    static constexpr std::size_t last_word = 24; // the word holding the last digit

    alignas(8) char image_[32]; // blanks, then the digits from first_ to colon, then ':'
    std::size_t first_;         // index of the leading digit
};

// Lines copied in fixed moves, without a call or a branch on their length: one of 32 bytes,
// and three more for a line longer than that. A short line in two 16-byte moves with the line
// end taken from the step's mask took a report of 33.5 M three-byte hit lines from 2.4 to 2.0
// times its floor; the moves for lines of up to 128 bytes, most of a dense report's, took its
// user time from 95 to 91 ms.
constexpr std::size_t short_line_copy = 32;
constexpr std::size_t long_line_copy = 128;

// Bytes past a hit line that write_hit_line may read when told they can be read.
constexpr std::size_t hit_line_overread = long_line_copy - short_line_copy;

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
    if (padded && line.size() <= long_line_copy) {
        std::memcpy(room, line.data(), short_line_copy);
        if (line.size() > short_line_copy) {
            std::memcpy(room + short_line_copy, line.data() + short_line_copy,
                        long_line_copy - short_line_copy);
        }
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
