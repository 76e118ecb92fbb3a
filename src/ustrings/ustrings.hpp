// Whole lines of any length read into and written from unbounded strings.
#pragma once

#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstddef>

// Whole lines of any length, read into and written from unbounded strings.
namespace ustrings {

using runtime::file_handle;
using runtime::unbounded_string;

// Size of each read through the text service.
constexpr std::size_t chunk_length = 1024;

// Reads the next line whole and makes it the target's value; a failure leaves the target as it was.
void get_line(file_handle& file, unbounded_string& target);
void get_line(unbounded_string& target);

void put(file_handle& file, const unbounded_string& item);
void put(const unbounded_string& item);
void put_line(file_handle& file, const unbounded_string& item);
void put_line(const unbounded_string& item);

void swap(unbounded_string& first, unbounded_string& second);

// The rest of the current line, up to its line feed, which it consumes. Joins the chunks in a
// loop, so that a line of n characters costs O(n) time and constant stack.
unbounded_string more_input(file_handle& file);

} // namespace ustrings
