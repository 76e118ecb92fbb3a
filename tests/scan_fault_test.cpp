// Faults met while a long hit line is written: its start read again from the file, the rest
// read on. Each ends whole, or as a said failure that names the cut line and forges none.
#include "fault_plan.hpp"
#include "lorvane/entry.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Random letters, so that bytes read back from the wrong offset differ.
std::string letters(std::size_t count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(count, 'x');
    for (char& byte : bytes) {
        byte = "acdefghijk"[random() % 10];
    }
    return bytes;
}

// Line 2 is longer than a block and holds its one hit in the second block, so that its start
// is read again; a short line 3 follows.
const std::string long_line = letters(3 << 19, 1) + "bolt" + letters(1 << 20, 2);
const std::string big = "first\n" + long_line + "\nbolt after\n";
const std::string hit_start = "\nIn big\n          2:";

// The long line's start is read again in parts of 1 MiB, up to where the buffer kept its
// last bytes: the first read fills the buffer (a block and 8 KiB), and the pattern's length
// less one is kept to meet the next block.
constexpr off_t line_start = 6;
constexpr off_t part_size = 1 << 20;
constexpr off_t read_again_end = part_size + (8 << 10) - 3;

// Writes a line feed at offset once the first block has been read, where the scan saw none.
std::function<void(fault::plan&)> forged_line_feed_at(off_t offset) {
    return [offset](fault::plan& p) {
        fault::after_first_block(p, [offset] {
            const int file = ::open("big", O_WRONLY);
            EXPECT_EQ(pwrite(file, "\n", 1, offset), 1);
            ::close(file);
        });
    };
}

const std::string changed =
    "lorvane: big: the file changed while it was read (the report ends inside line 2)\n";

struct long_line_case {
    const char* title;
    std::function<void(fault::plan&)> arrange;
    int expected_status;
    std::string expected_err;
    friend void PrintTo(const long_line_case& c, std::ostream* out) { *out << c.title; }
};

const std::vector<long_line_case> long_line_cases = {
    {"interrupted and short reads again are retried",
     [](fault::plan& p) {
         p.interrupt = true;
         p.max_transfer = (1 << 16) + 3;
     },
     0, ""},
    {"a failed read again", [](fault::plan& p) { p.pread_error = EIO; }, 1,
     "lorvane: big: Input/output error (the report ends inside line 2)\n"},
    // Reads: match.txt (data, end), alllist.txt (data), big (first block, hit block, rest).
    {"a failed read after the hit",
     [](fault::plan& p) {
         p.fail_read = 5;
         p.read_error = EIO;
     },
     1, "lorvane: big: Input/output error (the report ends inside line 2)\n"},
    {"lines forged into the line's start",
     [](fault::plan& p) {
         fault::after_first_block(p, [] {
             const std::string forged = "\nIn /etc/forged\n          9:fake";
             const int file = ::open("big", O_WRONLY);
             EXPECT_EQ(pwrite(file, forged.data(), forged.size(), 100),
                       static_cast<ssize_t>(forged.size()));
             ::close(file);
         });
     },
     1, changed},
    {"a line feed forged at the first part's last byte",
     forged_line_feed_at(line_start + part_size - 1), 1, changed},
    {"a line feed forged at the last byte read again", forged_line_feed_at(read_again_end - 1), 1,
     changed},
};

class long_hit_line_faults : public testing::TestWithParam<long_line_case> {};

TEST_P(long_hit_line_faults, end_whole_or_in_a_said_failure_without_forged_lines) {
    const long_line_case& c = GetParam();
    const fault::in_directory directory(
        {{"match.txt", "bolt\n"}, {"alllist.txt", "big\n"}, {"big", big}});
    c.arrange(fault::reset());
    const int status = lorvane::run_program();

    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(fault::captured(2), c.expected_err);
    const std::string& out = fault::captured(1);
    if (c.expected_status == 0) {
        EXPECT_EQ(out, hit_start + long_line + "\n          3:bolt after\n");
    } else {
        ASSERT_TRUE(out.starts_with(hit_start));
        EXPECT_EQ(out.find('\n', hit_start.size()), std::string::npos) << "a forged line";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, long_hit_line_faults, testing::ValuesIn(long_line_cases),
                         [](const auto& info) {
                             return test_support::test_name(info.param.title);
                         });

} // namespace
