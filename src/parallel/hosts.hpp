// Parts on other hosts: the list split by lorvane-parallel-split, which runs GNU parallel over
// ssh, each host's part searched by lorvane there.
#pragma once

#include "options.hpp"

namespace parallel {

// Runs the splitter over the hosts given in place of this process; returns only a failure's
// status, said on standard error.
int run_on_hosts(const options& given, unsigned cores);

} // namespace parallel
