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

runtime::text line_number::image() const {
    const std::size_t from = std::min(first_, colon - width);
    return {image_ + from, colon + 1 - from};
}

void put_hit_line(runtime::file_handle& out, const line_number& number, runtime::text line) {
    const runtime::text start = number.image();
    const std::size_t size = start.size() + line.size() + 1;
    if (char* room = runtime::output_room(out, size)) {
        // Eleven columns and the colon: a copy of fixed size, made without a call.
        constexpr std::size_t usual = 12;
        if (start.size() == usual) {
            std::memcpy(room, start.data(), usual);
        } else {
            std::memcpy(room, start.data(), start.size());
        }
        std::memcpy(room + start.size(), line.data(), line.size());
        room[size - 1] = '\n';
        return;
    }
    runtime::put(out, start);
    runtime::put(out, line);
    runtime::new_line(out);
}

} // namespace lorvane
