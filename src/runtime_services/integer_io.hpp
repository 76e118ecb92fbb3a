// Numbers written right-aligned in a field.
#pragma once

#include "text_io.hpp"

#include <cstdint>

namespace runtime::integer_io {

constexpr int default_width = 11;

// The longest image: a sign and 19 digits.
constexpr std::size_t max_digits = 20;

// Stores the image that put writes at the end of into and returns where it starts; into must
// hold max(width, max_digits) characters.
char* format(std::int64_t item, int width, char* into_end);

// Writes item in base 10, a minus sign first if negative, with blanks on the left up to
// width characters in all; a longer number is written whole.
void put(file_handle& file, std::int64_t item, int width = default_width);

} // namespace runtime::integer_io
