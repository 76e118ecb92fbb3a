#include "hit_line.hpp"

#include "runtime_services/integer_io.hpp"

namespace lorvane {

void put_hit_start(runtime::file_handle& out, std::int64_t line_number) {
    // Eleven columns fit every line number below 10^11; larger ones are written whole.
    char image[runtime::integer_io::max_digits + 1];
    char* const end = image + sizeof image;
    end[-1] = ':';
    const char* first =
        runtime::integer_io::format(line_number, runtime::integer_io::default_width, end - 1);
    runtime::put(out, runtime::text(first, static_cast<std::size_t>(end - first)));
}

void put_hit_line(runtime::file_handle& out, std::int64_t line_number, runtime::text line) {
    put_hit_start(out, line_number);
    runtime::put(out, line);
    runtime::new_line(out);
}

} // namespace lorvane
