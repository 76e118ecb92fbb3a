// Parts on other hosts: the list given to GNU parallel, which hands each host's worker its
// part over ssh; the parts' reports read back in list order.
#pragma once

#include "options.hpp"
#include "part_runner.hpp"

#include "runtime_services/unbounded.hpp"

#include <optional>

namespace parallel {

// Writes the report for pattern from parts searched on the hosts given, as one run writes it;
// the run's status. Nothing where the search string is too long to be a job's argument: the
// parts are then searched on this machine.
std::optional<int> run_on_hosts(const options& given, const runtime::unbounded_string& pattern,
                                std::uint64_t list_bytes, const run_plan& plan);

} // namespace parallel
