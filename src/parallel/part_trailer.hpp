// What a part searched on another host adds after its report: how it ended, what it would say
// on standard error, and how many lines of the list it was given.
#pragma once

#include "worker.hpp"

#include "runtime_services/failures.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parallel {

// FNV-1a of bytes, going on from hash: a part's names hashed in pieces as they come.
constexpr std::uint64_t names_hash_start = 0xcbf29ce484222325;
std::uint64_t hash_names(std::string_view bytes, std::uint64_t hash);

struct part_trailer {
    std::uint64_t sequence = 0; // the job's number, from 1, as GNU parallel counts them
    end_record end;             // its line counts from the part's first, 1
    std::uint64_t walked = 0;   // the names it walked
    std::uint64_t lines = 0;    // the lines it was given
    // What it was given and what it wrote, so that a part that is not what its place in the
    // list holds, or a file that holds more than one try of it, is told apart.
    std::uint64_t name_bytes = 0;                // bytes of the names it was given
    std::uint64_t names_hash = names_hash_start; // hash_names of them
    std::uint64_t report_bytes = 0;              // bytes of its report, before the trailer
    int error = 0;                               // missing: the errno, or 0
    bool says_name = true; // missing: first is the name, else the name is not said
    std::string first;     // missing: the name; failed: what failed
    std::string second;    // missing: why; failed: what also failed
};

// The bytes that follow the report: first, second, a line feed and the trailer's line.
std::string format_trailer(const part_trailer& trailer);

// A missing name's words put into the trailer, and taken out again as the failure they were.
void note_missing(part_trailer& trailer, const runtime::name_error& missing);
runtime::name_error missing_name(const part_trailer& trailer);

// A trailer's line is shorter than this: its mark and twelve numbers of up to 20 digits.
constexpr std::size_t trailer_window = 512;

// The trailer's line at the end of a part's file; end: the file's last bytes, up to
// trailer_window.
// Gives the trailer without first and second, and how many bytes end up to where they start
// (the trailer's line, its line feed, first and second); nothing where the file has no whole
// trailer.
struct trailer_line {
    part_trailer trailer;
    std::uint64_t first_size = 0;
    std::uint64_t second_size = 0;
    std::uint64_t line_size = 0; // the line, its own line feed and the one before it
};
std::optional<trailer_line> parse_trailer_line(std::string_view end);

// A trailer given whole, from its words to its line's end.
std::optional<part_trailer> parse_trailer(std::string_view whole);

} // namespace parallel
