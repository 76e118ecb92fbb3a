// Writing a hit line: its number in eleven columns, then the line.
#include "hit_line.hpp"

#include <algorithm>
#include <cstring>

namespace lorvane {

line_number::line_number() : first_(colon - 1) {
    std::memset(image_, ' ', sizeof image_);
    image_[colon - 1] = '0';
    image_[colon] = ':';
}

void line_number::carry(std::uint64_t count) {
    std::size_t at = colon; // one past the digit that the carry goes to
    while (count != 0) {
        --at;
        unsigned digit = (image_[at] == ' ' ? 0u : static_cast<unsigned>(image_[at] - '0')) +
                         static_cast<unsigned>(count % 10);
        count /= 10;
        if (digit >= 10) {
            digit -= 10;
            ++count;
        }
        image_[at] = static_cast<char>('0' + digit);
    }
    first_ = std::min(first_, at);
}

void put_hit_line(runtime::file_handle& out, const line_number& number, runtime::text line) {
    if (char* room = out.output().room(hit_line_size(number, line))) {
        write_hit_line(room, number, line, false);
        return;
    }
    runtime::put(out, number.image());
    runtime::put(out, line);
    runtime::new_line(out);
}

} // namespace lorvane
