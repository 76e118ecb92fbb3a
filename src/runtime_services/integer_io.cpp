// Numbers written right-aligned in a field.
#include "integer_io.hpp"

#include <algorithm>

namespace runtime::integer_io {

char* format(std::int64_t item, int width, char* into_end) {
    char* first = into_end;
    // Work on the magnitude as unsigned so that the most negative value has one too.
    std::uint64_t magnitude =
        item < 0 ? ~static_cast<std::uint64_t>(item) + 1 : static_cast<std::uint64_t>(item);
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (item < 0) {
        *--first = '-';
    }
    while (into_end - first < width) {
        *--first = ' ';
    }
    return first;
}

void put(file_handle& file, std::int64_t item, int width) {
    std::string image(
        std::max<std::size_t>(static_cast<std::size_t>(std::max(width, 0)), max_digits), ' ');
    char* const end = image.data() + image.size();
    const char* first = format(item, width, end);
    runtime::put(file, text(first, static_cast<std::size_t>(end - first)));
}

} // namespace runtime::integer_io
