#pragma once

namespace lorvane {

// The whole program: the report, then one checked flush of standard output. A failure that
// the report does not carry is written to standard error. Returns the exit status.
int run_program() noexcept;

} // namespace lorvane
