// What open refuses to read, for open and the look-ahead alike.
#pragma once

#include "input_file.hpp"
#include "unbounded.hpp"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace runtime {

// How the refusal of a name that holds a NUL byte ends.
inline constexpr std::string_view holds_a_nul = "holds a NUL byte";

// Why a name is not read for the report.
struct refusal {
    bool is_the_output; // the report's own file or pipe: io_error; anything else: name_error
    int error;          // the errno that says it, 0 where there is none
    std::string why;    // said after the name
    bool says_name;     // false where the name is too long to be said again: why says it all
};

// Why name cannot be opened for the report, or nothing: too long, holding a NUL, and, once it
// is open on opened, a directory or the regular file or pipe that standard output writes to.
// The one list of refusals: a new one is met by every way a file is opened.
std::optional<refusal> refused(text name, const struct stat* opened = nullptr);

// True when identity is the regular file or pipe that standard output writes to.
bool is_the_output(const file_identity& identity);

// Throws what refused said of name: name_error, or io_error for the output itself.
[[noreturn]] void raise(const refusal& refused, text name);

} // namespace runtime
