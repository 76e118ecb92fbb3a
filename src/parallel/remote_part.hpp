// The worker of a part on another host, as GNU parallel runs it there: its names on standard
// input, its report on standard output, followed by its trailer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parallel {

// The search string as a job's argument carries it: two hexadecimal digits a byte, so that no
// shell on the way reads it.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view digits);

// Searches the names on standard input as a part ahead of its turn, in the working directory,
// with workers on this host's cores, and writes the report and the trailer; 0 once the
// trailer is written, else 1.
// output_inode: the run's output's, which the part leaves to its turn; 0 for none.
int work_on_remote_part(const std::string& pattern, std::uint64_t sequence,
                        unsigned long output_inode);

} // namespace parallel
