// The report written from "match.txt" and "alllist.txt".
#pragma once

namespace lorvane {

// The match report: the last line of "match.txt" searched for in every file that
// "alllist.txt" names, written to standard output. Catches only name_error.
void lorvane();

} // namespace lorvane
