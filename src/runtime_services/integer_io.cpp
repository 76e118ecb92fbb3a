#include "integer_io.hpp"

namespace runtime::integer_io {

void put(file_handle& file, std::int64_t item, int width) {
    char digits[24];
    char* first = digits + sizeof digits;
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
    const auto length = static_cast<int>(digits + sizeof digits - first);
    static constexpr char blanks[] = "                                ";
    for (int missing = width - length; missing > 0;) {
        const int run = missing < 32 ? missing : 32;
        runtime::put(file, text(blanks, static_cast<std::size_t>(run)));
        missing -= run;
    }
    runtime::put(file, text(first, static_cast<std::size_t>(length)));
}

} // namespace runtime::integer_io
