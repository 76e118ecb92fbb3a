// The report written from "match.txt" and "alllist.txt", and the walk of a list that lorvane
// and lorvane-parallel's workers share.
#pragma once

#include "block_scan.hpp"
#include "runtime_services/failures.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstdint>

namespace lorvane {

// The match report: the last line of "match.txt" searched for in every file that
// "alllist.txt" names, written to standard output. Catches only name_error.
void lorvane();

// The search string: the last line of "match.txt", empty when it has none.
runtime::unbounded_string read_search_string();

// Where a walk of names is: the line of alllist.txt that holds the name in hand.
struct walk_position {
    std::uint64_t line = 0;
};

// How a walk opens its names: at their turn in the run's own process; at their turn in
// another process, which leaves the names of its own descriptors and directories, and those
// it cannot open, to the run's process; or ahead of their turn, where each is looked at first
// and also FIFOs, devices and sockets are left.
enum class opening { at_turn, at_turn_elsewhere, ahead };

// For each name of list from where it stands: its heading, then its hit lines. lines_before:
// the lines of alllist.txt before list's position, so that at names the line they stand on.
// Other than at_turn, the walk stops before the first name that it leaves to the run's own
// process at its turn, and returns true, with its line in at. A name that cannot be opened
// passes as name_error, its line in at.
bool walk_names(block_scanner& scanner, runtime::file_handle& list, std::uint64_t lines_before,
                opening how, walk_position& at);

// What a person at a terminal reads on standard error about a name that is missing: listed,
// the name is on line of alllist.txt; else it is match.txt's or alllist.txt's own. Nothing
// where standard error is not a terminal; the report so far is written out first.
void say_why_missing(const runtime::name_error& failure, bool listed, std::uint64_t line);

// The note, at a terminal, on a search string that ends in a carriage return.
void note_carriage_return(const runtime::unbounded_string& pattern);

} // namespace lorvane
