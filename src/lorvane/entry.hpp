// One run of the program, as main and the in-process tests start it, and the words that end
// a failed run.
#pragma once

#include "runtime_services/unbounded.hpp"

namespace lorvane {

// The whole program: the report, then a checked flush and close of standard output. A failure
// that the report does not carry ends the run here alone: the report so far is written out,
// then one line on standard error says what failed. Returns the exit status.
int run_program() noexcept;

// What the line of a failed run says of the failure being handled: call it in a catch block;
// the words live as long as the failure.
runtime::text failure_words() noexcept;

// Writes the report so far and closes standard output: what its failure says, or nothing.
std::string close_report() noexcept;

} // namespace lorvane
