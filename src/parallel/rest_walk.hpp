// The rest of the list walked by this process alone, as one run walks it.
#pragma once

#include "runtime_services/unbounded.hpp"

#include <cstdint>

namespace parallel {

// Walks alllist.txt from the start of the part at offset, past skip of its names, on lines of
// the list numbered from lines_before + skip + 1, writing the report and its end as one run
// does; the run's status. The caller holds no descriptor but the standard ones, so that names
// of the process's own descriptors lead where one run's do.
int walk_rest(const runtime::unbounded_string& pattern, std::uint64_t offset, std::uint64_t skip,
              std::uint64_t lines_before);

// The end of a report that a part ended: the note on the search string, then the checked
// close of standard output; status, or 1 where the close fails.
int finish_report(const runtime::unbounded_string& pattern, int status);

} // namespace parallel
