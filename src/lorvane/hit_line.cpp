#include "hit_line.hpp"

#include "runtime_services/integer_io.hpp"

namespace lorvane {

void put_hit_start(runtime::file_handle& out, std::int64_t line_number) {
    runtime::integer_io::put(out, line_number, runtime::integer_io::default_width);
    runtime::put(out, ":");
}

} // namespace lorvane
