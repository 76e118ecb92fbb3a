// Number output and the writing of unbounded strings.
#include "output_capture.hpp"
#include "runtime_services/integer_io.hpp"
#include "ustrings/ustrings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using test_support::written_by;

// Calls to put that give no width pad with spaces on the left to eleven columns: 7 gets ten
// spaces, while -2147483648 fills the field exactly. Longer numbers are written whole, so
// 100000000000 takes twelve columns.
TEST(integer_io, right_aligns_in_eleven_columns_and_never_cuts) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {7, "          7"},
        {12345, "      12345"},
        {0, "          0"},
        {-42, "        -42"},
        {2147483647, " 2147483647"},
        {-2147483648LL, "-2147483648"},
        {2147483648LL, " 2147483648"},
        {100000000000LL, "100000000000"},
        {99999999999LL, "99999999999"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(written_by([&](auto& out) { runtime::integer_io::put(out, value); }), expected);
    }
    // An explicit width replaces the eleven: 40 columns hold 39 spaces and the digit.
    EXPECT_EQ(written_by([](auto& out) { runtime::integer_io::put(out, 5, 40); }),
              std::string(39, ' ') + "5");
}

TEST(ustrings_put, writes_strings_with_and_without_a_line_feed) {
    const std::string big(300 * 1024, 'b'); // larger than the output buffer
    // All five calls share one output, so their order is checked too. The empty put adds nothing
    // and the empty put_line only a line feed, hence the expected "\na" at the start.
    EXPECT_EQ(written_by([&](auto& out) {
                  ustrings::put(out, "");
                  ustrings::put_line(out, "");
                  ustrings::put(out, "a");
                  ustrings::put_line(out, big);
                  // The length of 2 is given because a string built from the bare literal would
                  // end at its NUL.
                  ustrings::put_line(out, std::string("\0\r", 2));
              }),
              "\na" + big + "\n" + std::string("\0\r\n", 3));
}

} // namespace
