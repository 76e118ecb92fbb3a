// One run of the program, as main and the in-process tests start it.
#pragma once

namespace lorvane {

// The whole program: the report, then a checked flush and close of standard output. A failure
// that the report does not carry ends the run here alone: the report so far is written out,
// then one line on standard error says what failed. Returns the exit status.
int run_program() noexcept;

} // namespace lorvane
