// What the program says on standard error, and the standard descriptors it holds at start.
#pragma once

#include "unbounded.hpp"

namespace runtime {

// Puts a stand-in, /dev/null read only, in each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes that place; writing to the stand-in fails as to a closed
// descriptor. io_error when /dev/null cannot be opened.
void hold_standard_descriptors();

// One line on standard error, unbuffered, for failures the report cannot carry: the message,
// then a second failure beside it when there is one.
void put_diagnostic(text message, text also = {}) noexcept;

// One line on standard error for a failure of program's own, such as lorvane-parallel's.
void put_program_diagnostic(text program, text message) noexcept;

// One line on standard error about a file: its name in double quotes, so that blanks show,
// what the system said of it, and a hint in brackets when there is one.
void put_name_diagnostic(text name, text why, text hint = {}) noexcept;

// Whether standard error goes to a terminal, where a person reads it.
bool standard_error_is_terminal() noexcept;

} // namespace runtime
