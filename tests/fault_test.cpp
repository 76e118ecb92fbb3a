// Faults injected at the system-call seam: each ends as a report, a retry, or a failure
// that is said on standard error with a non-zero status.
#include "fault_plan.hpp"
#include "lorvane/block_scan.hpp"
#include "lorvane/entry.hpp"
#include "lorvane/line_buffer.hpp"
#include "runtime_services/failures.hpp"
#include "search_cases.hpp"
#include "support.hpp"
#include "ustrings/ustrings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using fault::in_directory;
using test_support::walked;

struct fault_case {
    const char* title;
    std::function<void(fault::plan&)> arrange;
    std::string expected_out;
    int expected_status;
    std::string expected_err;
    friend void PrintTo(const fault_case& c, std::ostream* out) { *out << c.title; }
};

const std::vector<fault_case> fault_cases = {
    {"no fault", [](fault::plan&) {}, test_support::complete_report(), 0, ""},
    {"interrupted and short transfers are retried",
     [](fault::plan& p) {
         p.interrupt = true;
         p.max_transfer = 3;
     },
     test_support::complete_report(), 0, ""},
    {"an open refused for access is a missing file",
     [](fault::plan& p) {
         p.open_error = EACCES;
         p.terminal = 2;
     },
     "File(s) missing\n", 0, "lorvane: \"match.txt\": Permission denied\n"},
    {"too many open files is a missing file",
     [](fault::plan& p) {
         p.open_error = EMFILE;
         p.terminal = 2;
     },
     "File(s) missing\n", 0, "lorvane: \"match.txt\": Too many open files\n"},
    {"read error in match.txt",
     [](fault::plan& p) {
         p.read_failing = "match.txt";
         p.fail_read = 0;
         p.read_error = EIO;
     },
     "", 1, "lorvane: match.txt: Input/output error\n"},
    {"read error in a listed file",
     [](fault::plan& p) {
         p.read_failing = "parts.txt";
         p.fail_read = 0;
         p.read_error = EIO;
     },
     "\nIn parts.txt\n", 1, "lorvane: parts.txt: Input/output error\n"},
    {"full disk on standard output",
     [](fault::plan& p) {
         p.fail_write = 0;
         p.write_error = ENOSPC;
     },
     "", 1, "lorvane: standard output: No space left on device\n"},
    {"write error after part of the output",
     [](fault::plan& p) {
         p.max_transfer = 10;
         p.fail_write = 2;
         p.write_error = EIO;
     },
     test_support::complete_report().substr(0, 20), 1,
     "lorvane: standard output: Input/output error\n"},
    {"the stderr line is written whole through interrupted and short writes",
     [](fault::plan& p) {
         p.interrupt = true;
         p.max_transfer = 4;
         p.fail_write = 5;
         p.write_error = EIO;
     },
     test_support::complete_report().substr(0, 20), 1,
     "lorvane: standard output: Input/output error\n"},
    {"a failing stderr write still ends in failure",
     [](fault::plan& p) {
         p.read_failing = "match.txt";
         p.fail_read = 0;
         p.read_error = EIO;
         p.fail_write = 0;
         p.write_error = EIO;
     },
     "", 1, ""},
    {"a failed close of standard output fails a complete report",
     [](fault::plan& p) { p.close_error = EIO; }, test_support::complete_report(), 1,
     "lorvane: standard output: Input/output error\n"},
    {"a failed close is said beside the failure before it",
     [](fault::plan& p) {
         p.read_failing = "parts.txt";
         p.fail_read = 0;
         p.read_error = EIO;
         p.close_error = ENOSPC;
     },
     "\nIn parts.txt\n", 1,
     "lorvane: parts.txt: Input/output error; standard output: No space left on device\n"},
    {"a closed standard descriptor with no /dev/null to hold it",
     [](fault::plan& p) {
         p.closed_descriptor = 0;
         p.open_error = ENOENT;
     },
     "", 1, "lorvane: /dev/null: No such file or directory\n"},
};

class faults : public testing::TestWithParam<fault_case> {};

TEST_P(faults, end_as_a_report_or_a_said_failure) {
    const fault_case& c = GetParam();
    in_directory directory(test_support::complete_run());
    c.arrange(fault::reset());
    const int status = lorvane::run_program();
    EXPECT_EQ(fault::captured(1), c.expected_out);
    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(fault::captured(2), c.expected_err);
}

INSTANTIATE_TEST_SUITE_P(cases, faults, testing::ValuesIn(fault_cases), [](const auto& info) {
    return test_support::test_name(info.param.title);
});

// Reads of at most three bytes, as some network file systems give: a short read ends a file
// where its own bytes read reach the size seen at its open, the last file's not counted.
TEST(short_reads, end_each_file_at_its_own_size) {
    in_directory directory(
        {{"match.txt", "b\n"}, {"alllist.txt", "f1\nf2\n"}, {"f1", "b\n"}, {"f2", "a\nb\nc\nb\n"}});
    fault::reset().max_transfer = 3;
    EXPECT_EQ(lorvane::run_program(), 0);
    EXPECT_EQ(fault::captured(1), "\nIn f1\n          1:b\nIn f2\n          2:b\n          4:b\n");
}

// Memory of a huge page or more is mapped longer and trimmed to start on a huge-page boundary:
// placed one page past one, the trims in front and behind are at their longest.
TEST(huge_mappings, are_trimmed_to_their_own_bytes) {
    const std::string pattern = std::string(3 << 20, 'a') + "b";
    in_directory directory(
        {{"match.txt", pattern + "\n"}, {"alllist.txt", "f\n"}, {"f", "x\n" + pattern + "\n"}});
    fault::reset().maps_past_huge_boundary = true;
    EXPECT_EQ(lorvane::run_program(), 0);
    EXPECT_EQ(fault::captured(1), "\nIn f\n          2:" + pattern + "\n");
    EXPECT_TRUE(fault::placed_maps_unmapped_exactly());
}

// Runs that share a log cannot cut into each other's lines.
TEST(faults_said, each_stderr_line_goes_out_in_one_write) {
    for (const bool missing : {true, false}) {
        in_directory directory(test_support::complete_run());
        fault::plan& plan = fault::reset();
        if (missing) {
            plan.open_error = ENOENT;
            plan.terminal = 2;
        } else {
            plan.read_failing = "parts.txt";
            plan.fail_read = 0;
            plan.read_error = EIO;
            plan.close_error = ENOSPC;
        }
        lorvane::run_program();
        const std::vector<std::string> writes = fault::writes_to(2);
        ASSERT_EQ(writes.size(), 1u) << "missing: " << missing;
        EXPECT_EQ(writes[0], fault::captured(2));
        EXPECT_TRUE(writes[0].starts_with("lorvane: ") && writes[0].ends_with("\n"));
    }
}

// The report's own buffer fails to go out mid-run, and the last flush at the close fails the
// same way: the line says it once.
TEST(faults_said, a_second_failure_that_repeats_the_first_is_said_once) {
    std::string lines;
    for (int line = 0; line < 30000; ++line) {
        lines += "bolt " + std::to_string(line) + "\n";
    }
    in_directory directory({{"match.txt", "bolt\n"}, {"alllist.txt", "lines\n"}, {"lines", lines}});
    fault::plan& plan = fault::reset();
    plan.fail_write = 0;
    plan.write_error = EIO;
    plan.close_error = EIO;
    EXPECT_EQ(lorvane::run_program(), 1);
    EXPECT_EQ(fault::captured(2), "lorvane: standard output: Input/output error\n");
}

TEST(faults_in_lines, a_failed_read_leaves_the_target_unchanged) {
    in_directory directory({{"f", std::string(3000, 'x') + "\n"}});
    fault::plan& plan = fault::reset();
    plan.max_transfer = 1500;
    plan.read_failing = "f";
    plan.fail_read = 1;
    plan.read_error = EIO;
    runtime::file_handle file;
    runtime::open(file, "f");
    std::string target = "before";
    EXPECT_THROW(ustrings::get_line(file, target), runtime::io_error);
    EXPECT_EQ(target, "before");
}

TEST(faults_in_files, a_file_that_shrinks_while_searched_reports_what_was_read) {
    std::string big;
    for (int line = 0; big.size() < (3 << 20); ++line) {
        big += line % 7 ? "filler line\n" : "bolt " + std::to_string(line) + "\n";
    }
    const off_t kept = (3 << 19) + 5; // mid-line, past the first block
    in_directory directory({{"match.txt", "bolt\n"},
                            {"alllist.txt", "big\n"},
                            {"big", big},
                            {"prefix", big.substr(0, kept)}});
    const std::string expected = "\nIn big\n" + walked((directory / "prefix").string(), "bolt");
    fault::after_first_block(fault::reset(), [kept] { EXPECT_EQ(truncate("big", kept), 0); });
    EXPECT_EQ(lorvane::run_program(), 0);
    EXPECT_EQ(fault::captured(1), expected);
    EXPECT_EQ(fault::captured(2), "");
}

// A file of size bytes that grows by each of growths after its reads, in turn: every growth
// is read. A read that fills what it asked for is not the end, even at the size seen at open.
struct growth_case {
    const char* title;
    std::size_t size;
    std::vector<std::string> growths;
    friend void PrintTo(const growth_case& c, std::ostream* out) { *out << c.title; }
};

constexpr auto block = static_cast<off_t>(lorvane::block_scanner::default_block_size);

// The first read fills the scan's buffer for a short pattern.
const std::size_t first_read =
    lorvane::line_buffer::for_blocks(lorvane::block_scanner::default_block_size, 4)
        .normal_capacity();

const std::vector<growth_case> growth_cases = {
    {"grows between blocks", 3 << 19, {"grown bolt\n"}},
    {"exactly the first read, grows after it", first_read, {"grown bolt\n"}},
    {"exactly the first read, grows after it and after the second",
     first_read,
     {"grown bolt 1\n", "grown bolt 2\n"}},
};

class growing_files : public testing::TestWithParam<growth_case> {};

TEST_P(growing_files, are_read_to_their_new_end) {
    const growth_case& c = GetParam();
    std::string big;
    for (int line = 0; big.size() + 16 < c.size; ++line) {
        big += line % 5 ? "filler\n" : "bolt " + std::to_string(line) + "\n";
    }
    big += std::string(c.size - big.size() - 1, 'x') + "\n";
    std::string grown = big;
    for (const std::string& growth : c.growths) {
        grown += growth;
    }
    in_directory directory(
        {{"match.txt", "bolt\n"}, {"alllist.txt", "big\n"}, {"big", big}, {"grown", grown}});
    const std::string expected = "\nIn big\n" + walked((directory / "grown").string(), "bolt");
    fault::reset().after_read = [&c, reads = std::size_t{0}](int descriptor) mutable {
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && status.st_size > block &&
            reads < c.growths.size()) {
            std::ofstream("big", std::ios::app | std::ios::binary) << c.growths[reads++];
        }
    };
    EXPECT_EQ(lorvane::run_program(), 0);
    EXPECT_TRUE(fault::captured(1) == expected)
        << fault::captured(1).size() << " bytes of report, expected " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(cases, growing_files, testing::ValuesIn(growth_cases),
                         [](const auto& info) {
                             return test_support::test_name(info.param.title);
                         });

// A short read that reaches a regular file's size ends it; a size of 0, as in /proc, does not.
TEST(faults_in_files, a_small_file_is_read_once_and_a_proc_file_to_its_end) {
    in_directory directory({{"match.txt", "Name:\n"},
                            {"alllist.txt", "parts\n/proc/self/status\n"},
                            {"parts", "Name: bolt\nnut"}});
    fault::reset();
    EXPECT_EQ(lorvane::run_program(), 0);
    EXPECT_TRUE(fault::captured(1).starts_with("\nIn parts\n          1:Name: bolt\n"
                                               "In /proc/self/status\n          1:Name:\t"))
        << fault::captured(1);
    // match.txt and alllist.txt: data, then the read of nothing; parts: data; status: to its end.
    EXPECT_EQ(fault::reads_made(), 2 + 2 + 1 + 2);
}

TEST(faults_in_files, a_long_hit_line_whose_start_is_gone_is_a_said_failure) {
    // The hit lies in the second block, read before the file is emptied.
    const std::string big = std::string(3 << 19, 'x') + "bolt" + std::string(1 << 20, 'x') + "\n";
    in_directory directory({{"match.txt", "bolt\n"}, {"alllist.txt", "big\n"}, {"big", big}});
    fault::plan& plan = fault::reset();
    plan.after_read = [](int descriptor) {
        struct stat status {};
        static int big_reads = 0;
        if (fstat(descriptor, &status) == 0 && status.st_size > block && ++big_reads == 2) {
            EXPECT_EQ(truncate("big", 0), 0);
        }
    };
    EXPECT_EQ(lorvane::run_program(), 1);
    EXPECT_EQ(fault::captured(2),
              "lorvane: big: the file changed while it was read (the report ends inside line 1)\n");
}

} // namespace
