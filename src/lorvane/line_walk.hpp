// The plain line-by-line search, the reference that the fast scan must equal.
#pragma once

#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

namespace lorvane {

// The straightforward search of one open file: line by line, each line read whole, copied
// and searched, hits written to out. The reference that the fast scan must match.
void walk_lines(runtime::file_handle& data_file, const runtime::unbounded_string& pattern,
                runtime::file_handle& out);

} // namespace lorvane
