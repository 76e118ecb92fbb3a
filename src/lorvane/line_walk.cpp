// The plain line-by-line search, the reference that the fast scan must equal.
#include "line_walk.hpp"

#include "runtime_services/integer_io.hpp"
#include "ustrings/ustrings.hpp"

#include <cstdint>

namespace lorvane {

void walk_lines(runtime::file_handle& data_file, const runtime::unbounded_string& pattern,
                runtime::file_handle& out) {
    runtime::unbounded_string line;
    runtime::unbounded_string current;
    // 64 bits, so that files of more than 2^31 lines are numbered right.
    std::int64_t line_count = 0;
    while (!runtime::end_of_file(data_file)) {
        ustrings::get_line(data_file, line);
        ++line_count;
        current = line;
        if (runtime::index(current, runtime::to_string(pattern)) > 0) {
            runtime::integer_io::put(out, line_count, runtime::integer_io::default_width);
            runtime::put(out, ":");
            ustrings::put_line(out, current);
        }
    }
}

} // namespace lorvane
