#pragma once

#include "runtime_services/text_io.hpp"

#include <cstdint>

namespace lorvane {

// Starts a hit line: the line's number right-aligned in eleven columns, then a colon.
// The line itself and its line feed follow.
void put_hit_start(runtime::file_handle& out, std::int64_t line_number);

// A whole hit line: its start, the line, a line feed.
void put_hit_line(runtime::file_handle& out, std::int64_t line_number, runtime::text line);

} // namespace lorvane
