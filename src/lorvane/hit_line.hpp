#pragma once

#include "runtime_services/text_io.hpp"

#include <cstddef>
#include <cstdint>

namespace lorvane {

// A line number kept as the start of its hit line: decimal digits right-aligned in eleven
// columns (more when the number needs them), then a colon. Counting adds to the digits in
// place, so that writing a hit line formats nothing.
class line_number {
  public:
    line_number();

    // Adds count to the number; most steps change the last digit alone.
    void advance(std::uint64_t count) {
        char& last = image_[digits - 1];
        if (count < 10 && static_cast<std::uint64_t>('9' - last) >= count) {
            last = static_cast<char>(last + static_cast<char>(count));
        } else {
            carry(count);
        }
    }

    // The hit line's start: the number in eleven or more columns, then ':'.
    runtime::text image() const;

  private:
    void carry(std::uint64_t count);

    static constexpr std::size_t digits = 20; // every 64-bit count fits
    static constexpr std::size_t width = 11;

    char image_[digits + 1]; // blanks, then the digits from first_; image_[digits] is ':'
    std::size_t first_;      // index of the leading digit
};

// A whole hit line: its number's image, the line, a line feed.
void put_hit_line(runtime::file_handle& out, const line_number& number, runtime::text line);

} // namespace lorvane
