// The run's end once its parts ended: the rest of the list walked by this process alone, as
// one run walks it, or the report ended as one run ends it.
#pragma once

#include "part_runner.hpp"

#include "runtime_services/unbounded.hpp"

#include <cstdint>

namespace parallel {

// Walks alllist.txt from its line lines_before + 1, writing the report and its end as one run
// does; the run's status. The lines before are read as one run reads them, so that the list's
// descriptor stands where one run's would. The caller holds no descriptor but the standard
// ones, so that names of the process's own descriptors lead where one run's do.
int walk_rest(const runtime::unbounded_string& pattern, std::uint64_t lines_before);

// The run's end once its parts ended as end says: the rest walked, or the report ended as one
// run ends it; the run's status.
int end_run(const run_end& end, const runtime::unbounded_string& pattern);

// The end of a report that a part ended: the note on the search string, then the checked
// close of standard output; status, or 1 where the close fails.
int finish_report(const runtime::unbounded_string& pattern, int status);

} // namespace parallel
