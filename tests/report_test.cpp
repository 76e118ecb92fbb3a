// End to end: the built program in a temporary directory, its output compared byte for byte.
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using test_support::output_target;
using test_support::run_lorvane;
using test_support::temp_directory;
using test_support::write_file;

using test_support::file_list;

struct report_case {
    const char* title;
    file_list files;
    std::string expected_out;
    int expected_status;
    std::string expected_err = ""; // a report, even "File(s) missing", says nothing else
    friend void PrintTo(const report_case& c, std::ostream* out) { *out << c.title; }
};

std::string hit(const std::string& number_and_line) {
    const auto colon = number_and_line.find(':');
    return std::string(11 - colon, ' ') + number_and_line + "\n";
}

file_list with(file_list files, const std::string& name, const std::string& bytes) {
    for (auto& [file, content] : files) {
        if (file == name) {
            content = bytes;
            return files;
        }
    }
    files.emplace_back(name, bytes);
    return files;
}

std::string repeated(std::size_t count) {
    return std::string(count, 'x');
}

const std::vector<report_case> report_cases = {
    {"complete run", test_support::complete_run(), test_support::complete_report(), 0},
    {"missing listed file ends the report",
     with(test_support::complete_run(), "alllist.txt",
          "parts.txt\nempty.txt\nnotes.txt\ngone.txt\nparts.txt\n"),
     test_support::complete_report() + "In gone.txt\nFile(s) missing\n", 0},
    {"no match.txt", {{"alllist.txt", "parts.txt\n"}}, "File(s) missing\n", 0},
    {"neither input file", {}, "File(s) missing\n", 0},
    {"no alllist.txt", {{"match.txt", "bolt\n"}}, "\nFile(s) missing\n", 0},
    {"empty alllist.txt", {{"match.txt", "bolt\n"}, {"alllist.txt", ""}}, "\n", 0},
    {"same name twice, numbered from 1 each time",
     {{"match.txt", "b\n"}, {"alllist.txt", "f\nf\n"}, {"f", "a\nb\n"}},
     "\nIn f\n" + hit("2:b") + "In f\n" + hit("2:b"),
     0},
    {"blanks in a name are kept",
     {{"match.txt", "b\n"}, {"alllist.txt", " f \nf \n"}, {" f ", "b\n"}, {"f", "b\n"}},
     "\nIn  f \n" + hit("1:b") + "In f \nFile(s) missing\n",
     0},
    {"empty line in the list",
     {{"match.txt", "b\n"}, {"alllist.txt", "\nf\n"}, {"f", "b\n"}},
     "\nIn \nFile(s) missing\n",
     0},
    {"a list with CRLF line ends: the carriage return is part of the name",
     {{"match.txt", "b\n"}, {"alllist.txt", "f\r\nf\r\n"}, {"f", "b\n"}},
     "\nIn f\r\nFile(s) missing\n",
     0},
    {"control bytes of a name reach the heading as they are",
     {{"match.txt", "b\n"}, {"alllist.txt", "\x1b[2J\tx\\y\x7f\n"}},
     "\nIn \x1b[2J\tx\\y\x7f\nFile(s) missing\n",
     0},
    {"only the last line of match.txt counts",
     {{"match.txt", "a\nb\n\n"}, {"alllist.txt", "f\n"}, {"f", "a\nb\n"}},
     "\nIn f\n" + hit("2:b"),
     0},
    {"match.txt listed",
     {{"match.txt", "x\nlast\n"}, {"alllist.txt", "match.txt\n"}},
     "\nIn match.txt\n" + hit("2:last"),
     0},
    {"lines around 1024 characters",
     {{"match.txt", "xy\n"},
      {"alllist.txt", "f\n"},
      {"f", repeated(1021) + "xy\n" + repeated(1022) + "xy\n" + repeated(1023) + "xy\n" +
                repeated(2046) + "xy\n" + repeated(1023) + "x\ny\nxy\n"}},
     "\nIn f\n" + hit("1:" + repeated(1021) + "xy") + hit("2:" + repeated(1022) + "xy") +
         hit("3:" + repeated(1023) + "xy") + hit("4:" + repeated(2046) + "xy") + hit("7:xy"),
     0},
    {"last line without a line feed, 1024 characters long",
     {{"match.txt", "y"}, {"alllist.txt", "f"}, {"f", "a\n" + repeated(1023) + "y"}},
     "\nIn f\n" + hit("2:" + repeated(1023) + "y"),
     0},
    {"two final line feeds give no empty last line",
     {{"match.txt", "b\n"}, {"alllist.txt", "f\n\n"}, {"f", "b\n\n"}},
     "\nIn f\n" + hit("1:b"),
     0},
    {"bytes pass unchanged",
     {{"match.txt", "b\r\n"},
      {"alllist.txt", "f\n"},
      {"f", std::string("a\0b\r\n\xff\x0c"
                        "b\r\nb\n",
                        12)}},
     "\nIn f\n" + hit(std::string("1:a\0b\r", 6)) +
         hit("2:\xff\x0c"
             "b\r"),
     0},
    {"search is case-sensitive and longer than the line",
     {{"match.txt", "Bolt\n"}, {"alllist.txt", "f\n"}, {"f", "bolt\nBol\nxBolt\n"}},
     "\nIn f\n" + hit("3:xBolt"),
     0},
    {"empty search string and no line to search",
     {{"match.txt", "a\n\n\n"}, {"alllist.txt", "e\nnl\n"}, {"e", ""}, {"nl", "\n"}},
     "\nIn e\nIn nl\n",
     0},
    {"empty search string meets a line: the report so far, then failure",
     {{"match.txt", ""}, {"alllist.txt", "e\nf\ng\n"}, {"e", ""}, {"f", "a\n"}, {"g", "a\n"}},
     "\nIn e\nIn f\n",
     1,
     "lorvane: match.txt: its last line, the search string, is empty\n"},
    {"a character device reads like a file",
     {{"match.txt", "b\n"}, {"alllist.txt", "/dev/null\n"}},
     "\nIn /dev/null\n",
     0},
    {"a directory cannot be opened",
     {{"match.txt", "b\n"}, {"alllist.txt", "d\nf\n"}, {"d/", ""}},
     "\nIn d\nFile(s) missing\n",
     0},
    {"two line feeds across the edge of the read-ahead still hold a line",
     {{"match.txt", std::string(65534, 'a') + "\n\nbolt\n"},
      {"alllist.txt", "f\n"},
      {"f", "bolt\n"}},
     "\nIn f\n" + hit("1:bolt"),
     0},
    {"a name with a NUL byte is not cut there",
     {{"match.txt", "b\n"}, {"alllist.txt", std::string("f\0g\n", 4)}, {"f", "b\n"}},
     std::string("\nIn f\0g\nFile(s) missing\n", 24),
     0},
};

class report : public testing::TestWithParam<report_case> {};

TEST_P(report, matches_expected_bytes) {
    const report_case& c = GetParam();
    temp_directory directory;
    test_support::make_files(directory.path(), c.files);
    const auto result = run_lorvane(directory.path());
    EXPECT_EQ(result.out, c.expected_out);
    EXPECT_EQ(result.exit_status, c.expected_status);
    EXPECT_EQ(result.err, c.expected_err);
}

INSTANTIATE_TEST_SUITE_P(cases, report, testing::ValuesIn(report_cases), [](const auto& info) {
    return test_support::test_name(info.param.title);
});

// A write that fails is never reported as success.
TEST(report_output, failed_writes_end_with_a_message_and_a_failure_status) {
    temp_directory directory;
    test_support::make_files(directory.path(), test_support::complete_run());
    for (const auto target : {output_target::dev_full, output_target::closed}) {
        const auto result = run_lorvane(directory.path(), target);
        EXPECT_EQ(result.signal, 0);
        EXPECT_NE(result.exit_status, 0);
        EXPECT_TRUE(result.err.starts_with("lorvane: standard output: ")) << result.err;
    }
}

// Some file systems report a failed write only at the close.
TEST(report_output, a_failed_close_of_standard_output_fails_the_run) {
    temp_directory directory;
    test_support::make_files(directory.path(), test_support::complete_run());
    test_support::run_setup setup;
    setup.preload = CLOSE_FAILS_SHIM;
    const auto result = run_lorvane(directory.path(), setup);
    EXPECT_EQ(result.out, test_support::complete_report());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "lorvane: standard output: Input/output error\n");
}

TEST(report_output, a_file_size_limit_ends_with_a_message_not_a_signal) {
    temp_directory directory;
    std::string lines;
    for (int line = 0; line < 100000; ++line) {
        lines += "b\n";
    }
    test_support::make_files(
        directory.path(),
        {{"match.txt", "b\n"}, {"alllist.txt", "lines.txt\n"}, {"lines.txt", lines}});
    test_support::run_setup setup;
    setup.file_size = 64u << 10;
    const auto result = run_lorvane(directory.path(), setup);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "lorvane: standard output: File too large\n");
    EXPECT_EQ(result.out.size(), setup.file_size);
    EXPECT_TRUE(result.out.starts_with("\nIn lines.txt\n          1:b\n"));
}

TEST(report_files, a_dangling_symbolic_link_is_a_missing_file) {
    temp_directory directory;
    write_file(directory / "match.txt", "b\n");
    write_file(directory / "alllist.txt", "link\n");
    std::filesystem::create_symlink(directory / "nowhere", directory / "link");
    const auto result = run_lorvane(directory.path());
    EXPECT_EQ(result.out, "\nIn link\nFile(s) missing\n");
    EXPECT_EQ(result.exit_status, 0);
}

TEST(report_files, a_fifo_is_read_from_its_writer) {
    temp_directory directory;
    write_file(directory / "match.txt", "b\n");
    write_file(directory / "alllist.txt", "fifo\n");
    ASSERT_EQ(mkfifo((directory / "fifo").c_str(), 0600), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        write_file(directory / "fifo", "a\nb\n" + std::string(200000, 'b') + "\nc");
        _exit(0);
    }
    const auto result = run_lorvane(directory.path());
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(result.out, "\nIn fifo\n" + hit("2:b") + hit("3:" + std::string(200000, 'b')));
    EXPECT_EQ(result.exit_status, 0);
}

TEST(report_files, each_listed_file_is_closed_before_the_next) {
    temp_directory directory;
    write_file(directory / "match.txt", "b\n");
    write_file(directory / "f", "b\n");
    std::string list;
    std::string expected = "\n";
    for (int listing = 0; listing < 50000; ++listing) {
        list += "f\n";
        expected += "In f\n" + hit("1:b");
    }
    write_file(directory / "alllist.txt", list);
    const auto result = run_lorvane(directory.path(), output_target::captured, 64);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out == expected) << "output of " << result.out.size() << " bytes";
}

// Drops the file's pages from the page cache, as after a reboot, once they are on the disk;
// true when its first page is gone (not on a file system that lives in memory).
bool evict(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(file, 0);
    EXPECT_EQ(fdatasync(file), 0);
    EXPECT_EQ(posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    void* mapped = mmap(nullptr, 1, PROT_READ, MAP_SHARED, file, 0);
    unsigned char resident = 1;
    if (mapped != MAP_FAILED) {
        EXPECT_EQ(mincore(mapped, 1, &resident), 0);
        munmap(mapped, 1);
    }
    ::close(file);
    return (resident & 1) == 0;
}

// Files that must come from the disk are read ahead through the ring, where the system gives
// one: the report is the one a warm run writes.
TEST(report_files, files_not_in_the_page_cache_give_the_same_report) {
#ifndef LORVANE_BUILT_WITH_RING
    GTEST_SKIP() << "built without the look-ahead ring (apt-get install liburing-dev)";
#endif
    temp_directory directory;
    write_file(directory / "match.txt", "bolt\n");
    std::string list;
    for (int number = 0; number < 300; ++number) {
        const std::string name = std::string("f").append(std::to_string(number));
        std::string bytes;
        for (int line = 0; line < number * 37 % 2000; ++line) {
            bytes += line % 11 == number % 11 ? "a bolt\n" : "filler line\n";
        }
        write_file(directory / name, bytes);
        list += name + (number == 250 ? "\nmissing\n" : "\n");
    }
    write_file(directory / "alllist.txt", list);
    const auto warm = run_lorvane(directory.path());
    ASSERT_TRUE(warm.out.ends_with("In missing\nFile(s) missing\n"));
    bool evicted = true;
    for (int number = 0; number < 300; ++number) {
        evicted = evict(directory / std::string("f").append(std::to_string(number))) && evicted;
    }
    if (!evicted) {
        GTEST_SKIP() << "this file system keeps the files' pages in memory";
    }
    test_support::run_setup traced;
    traced.traced = "io_uring_setup,io_uring_enter";
    const auto cold = run_lorvane(directory.path(), traced);
    if (cold.exit_status == 127) {
        GTEST_SKIP() << "strace is missing: apt-get install strace";
    }
    EXPECT_TRUE(cold.out == warm.out) << cold.out.size() << " bytes, warm " << warm.out.size();
    EXPECT_EQ(cold.err, warm.err);
    EXPECT_EQ(cold.exit_status, 0);
    // The files came through the ring, unless the system refused one.
    const std::size_t setup = cold.trace.find("io_uring_setup(");
    if (setup != std::string::npos &&
        cold.trace.substr(setup, cold.trace.find('\n', setup) - setup).find("= -1") !=
            std::string::npos) {
        GTEST_SKIP() << "the system refuses rings: " << cold.trace;
    }
    EXPECT_NE(cold.trace.find("io_uring_enter"), std::string::npos)
        << "the ring was never used: " << cold.trace;
}

// Cold runs with few descriptors to spare, some taken before the run: the report is the warm
// one, whatever the look-ahead takes for its ring.
TEST(report_files, cold_runs_with_few_descriptors_give_the_same_report) {
    temp_directory directory;
    write_file(directory / "match.txt", "hit\n");
    std::string big;
    for (int line = 0; line < 100000; ++line) {
        big += std::to_string(line) + " hit\n";
    }
    write_file(directory / "a", big);
    write_file(directory / "b", "b hit\n");
    write_file(directory / "c", "c hit\n");
    write_file(directory / "alllist.txt", "a\nb\nc\n");
    for (const int inherited : {0, 10, 20}) {
        for (int spare = 2; spare <= 8; ++spare) {
            test_support::run_setup limited;
            limited.inherited = inherited;
            limited.open_files = 3 + inherited + spare;
            const auto warm = run_lorvane(directory.path(), limited);
            if (!evict(directory / "a")) {
                GTEST_SKIP() << "this file system keeps the files' pages in memory";
            }
            const auto cold = run_lorvane(directory.path(), limited);
            EXPECT_TRUE(cold.out == warm.out) << inherited << " inherited, " << spare << " spare";
            EXPECT_EQ(cold.err, warm.err) << inherited << " inherited, " << spare << " spare";
        }
    }
}

// Two files in the list and a third descriptor for their reads: the first must be closed
// before the second is opened.
TEST(report_files, a_listed_file_is_closed_before_the_next_is_opened) {
    temp_directory directory;
    write_file(directory / "match.txt", "b\n");
    write_file(directory / "alllist.txt", "f\nf\n");
    write_file(directory / "f", "b\n");
    const auto result = run_lorvane(directory.path(), output_target::captured, 5);
    EXPECT_EQ(result.out, "\nIn f\n" + hit("1:b") + "In f\n" + hit("1:b"));
    EXPECT_EQ(result.err, "");
}

TEST(report_files, a_64_mib_line_is_written_whole) {
    temp_directory directory;
    const std::string line = std::string(64u << 20, 'a') + "bolt";
    write_file(directory / "match.txt", "bolt\n");
    write_file(directory / "alllist.txt", "f\n");
    write_file(directory / "f", "bolt\n" + line + "\nbolt");
    const auto result = run_lorvane(directory.path());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out == "\nIn f\n" + hit("1:bolt") + hit("2:" + line) + hit("3:bolt"))
        << "output of " << result.out.size() << " bytes";
}

// A listed file whose 20,000 lines make more report than the output buffer holds, each line a
// hit for the search string "In", as every heading of the report is too if it is ever read back.
struct big_listing {
    std::string file;
    std::string report; // what the report holds for it, heading included
};

const big_listing& big() {
    static const big_listing listing = [] {
        big_listing made{"", "\nIn big.txt\n"};
        for (int line = 1; line <= 20000; ++line) {
            made.file += "In " + std::to_string(line) + "\n";
            made.report += hit(std::to_string(line) + ":In " + std::to_string(line));
        }
        return made;
    }();
    return listing;
}

struct own_output_case {
    const char* title;
    std::string list;
    std::function<void(const std::filesystem::path&, test_support::run_setup&)> arrange;
    std::string expected_out;
    int expected_status;
    std::string expected_err;
    friend void PrintTo(const own_output_case& c, std::ostream* out) { *out << c.title; }
};

void to_file(const std::string& name, bool append, test_support::run_setup& setup) {
    setup.target = output_target::named;
    setup.output_name = name;
    setup.append = append;
}

const std::vector<own_output_case> own_output_cases = {
    {"output written over a listed file", "big.txt\nout.txt\nlater.txt\n",
     [](auto&, auto& setup) { to_file("out.txt", false, setup); }, big().report + "In out.txt\n", 1,
     "lorvane: out.txt: input file is also the output\n"},
    {"output appended to a listed file", "big.txt\nout.txt\nlater.txt\n",
     [](auto& directory, auto& setup) {
         write_file(directory / "out.txt", "kept\n");
         to_file("out.txt", true, setup);
     },
     "kept\n" + big().report + "In out.txt\n", 1,
     "lorvane: out.txt: input file is also the output\n"},
    {"the list names /dev/stdout", "big.txt\n/dev/stdout\nlater.txt\n",
     [](auto&, auto& setup) { to_file("out.txt", false, setup); },
     big().report + "In /dev/stdout\n", 1, "lorvane: /dev/stdout: input file is also the output\n"},
    {"a hard link to the output", "big.txt\nlink\nlater.txt\n",
     [](auto& directory, auto& setup) {
         write_file(directory / "out.txt", "");
         std::filesystem::create_hard_link(directory / "out.txt", directory / "link");
         to_file("out.txt", false, setup);
     },
     big().report + "In link\n", 1, "lorvane: link: input file is also the output\n"},
    {"the report comes before the failure in one file", "big.txt\nout.txt\n",
     [](auto&, auto& setup) {
         to_file("out.txt", false, setup);
         setup.errors_to_output = true;
     },
     big().report + "In out.txt\nlorvane: out.txt: input file is also the output\n", 1, ""},
    {"output to a pipe that the list names as /dev/stdout", "later.txt\n/dev/stdout\n",
     [](auto&, auto& setup) { setup.target = output_target::pipe; },
     "\nIn later.txt\n" + hit("1:In later") + "In /dev/stdout\n", 1,
     "lorvane: /dev/stdout: input file is also the output\n"},
    {"output written over match.txt", "later.txt\n",
     [](auto&, auto& setup) { to_file("match.txt", false, setup); }, "", 1,
     "lorvane: match.txt: input file is also the output\n"},
    {"output appended to alllist.txt", "later.txt\n",
     [](auto&, auto& setup) { to_file("alllist.txt", true, setup); }, "later.txt\n\n", 1,
     "lorvane: alllist.txt: input file is also the output\n"},
    {"a file of the same name elsewhere", "later.txt\nsub/out.txt\n",
     [](auto&, auto& setup) { to_file("out.txt", false, setup); },
     "\nIn later.txt\n" + hit("1:In later") + "In sub/out.txt\n" + hit("1:In sub"), 0, ""},
    {"output to /dev/null, which is listed too", "/dev/null\n/dev/stdout\nlater.txt\n",
     [](auto&, auto& setup) { setup.target = output_target::dev_null; }, "", 0, ""},
};

class own_output : public testing::TestWithParam<own_output_case> {};

// The run ends before it reads its own output; without that it would feed on itself, which the
// file size and time limits stop.
TEST_P(own_output, is_never_read) {
    const own_output_case& c = GetParam();
    temp_directory directory;
    test_support::make_files(directory.path(), {{"match.txt", "In\n"},
                                                {"alllist.txt", c.list},
                                                {"big.txt", big().file},
                                                {"later.txt", "In later\n"},
                                                {"sub/", ""},
                                                {"sub/out.txt", "In sub\n"}});
    test_support::run_setup setup;
    setup.file_size = 16u << 20;
    setup.seconds = 20;
    c.arrange(directory.path(), setup);
    const auto result = run_lorvane(directory.path(), setup);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, c.expected_status);
    EXPECT_EQ(result.err, c.expected_err);
    EXPECT_TRUE(result.out == c.expected_out)
        << "output of " << result.out.size() << " bytes, expected " << c.expected_out.size();
}

INSTANTIATE_TEST_SUITE_P(cases, own_output, testing::ValuesIn(own_output_cases),
                         [](const auto& info) {
                             return test_support::test_name(info.param.title);
                         });

// Texts where nearly every place passes a cheap filter and the full check fails far in: a
// search that never hands over to a linear one takes tens of seconds on each, a linear one a
// few milliseconds. The bound is hit only by a quadratic search.
struct worst_case {
    const char* title;
    std::string line; // the text is this line, repeated
    std::size_t lines;
    std::string pattern;
    friend void PrintTo(const worst_case& c, std::ostream* out) { *out << c.title; }
};

std::string times(std::string_view unit, std::size_t count) {
    std::string bytes;
    bytes.reserve(unit.size() * count);
    for (std::size_t copy = 0; copy < count; ++copy) {
        bytes += unit;
    }
    return bytes;
}

const std::vector<worst_case> worst_cases = {
    {"runs: lines of 29,999 zeros, 30,000 zeros", std::string(29999, '0') + "\n", 1056,
     std::string(30000, '0')},
    {"periodic: lines of ba repeated, ba x 5,000 then bb", times("ba", 1 << 17) + "\n", 64,
     times("ba", 5000) + "bb"},
    {"short period: lines of abc repeated, abcabcb", times("abc", 333) + "\n", 16 << 10, "abcabcb"},
};

class worst_texts : public testing::TestWithParam<worst_case> {};

TEST_P(worst_texts, are_searched_in_linear_time) {
    const worst_case& c = GetParam();
    temp_directory directory;
    write_file(directory / "match.txt", c.pattern + "\n");
    write_file(directory / "alllist.txt", "text\n");
    write_file(directory / "text", times(c.line, c.lines));
    test_support::run_setup setup;
    setup.seconds = 10;
    const auto result = run_lorvane(directory.path(), setup);
    EXPECT_EQ(result.signal, 0) << "the search took more than " << setup.seconds << " s";
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "\nIn text\n");
}

INSTANTIATE_TEST_SUITE_P(cases, worst_texts, testing::ValuesIn(worst_cases), [](const auto& info) {
    return test_support::test_name(info.param.title);
});

// With a standard descriptor closed, the program's own files must not take its number: the
// list, opened there, would be read again through the /dev name of that descriptor.
TEST(standard_descriptors, closed_ones_are_never_given_to_files) {
    for (const int closed : {0, 2}) {
        const std::string name = closed == 0 ? "/dev/stdin" : "/dev/stderr";
        temp_directory directory;
        write_file(directory / "match.txt", "dev\n");
        write_file(directory / "alllist.txt", name + "\n");
        test_support::run_setup setup;
        setup.closed = {closed};
        const auto result = run_lorvane(directory.path(), setup);
        EXPECT_EQ(result.out, "\nIn " + name + "\n") << name;
        EXPECT_EQ(result.exit_status, 0) << name;
    }
}

// Sanitizers reserve far more address space than any limit below allows, and keep freed memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// One line of count bytes and a line feed, after before, written a block at a time: the test
// holds none of it, so the program's peak is not the test's.
void write_long_line(const std::filesystem::path& path, std::size_t count,
                     const std::string& before = "") {
    const std::string block(1 << 20, 'a');
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << before;
    for (std::size_t left = count; left > 0;) {
        const std::size_t part = std::min(left, block.size());
        file.write(block.data(), static_cast<std::streamsize>(part));
        left -= part;
    }
    file << '\n';
    ASSERT_TRUE(file.flush());
}

// Just past a power of two, where a doubling buffer is at its worst.
constexpr std::size_t held_line_length = (std::size_t{64} << 20) + 1;

TEST(held_lines, cost_at_most_twice_their_length) {
    if (sanitized) {
        GTEST_SKIP() << "a sanitized build's peak is not the program's";
    }
    for (const char* held : {"match.txt", "alllist.txt"}) {
        temp_directory directory;
        write_file(directory / "match.txt", "bolt\n");
        // The long search string is also searched for in itself, so that the scan holds it too.
        write_file(directory / "alllist.txt", "match.txt\n");
        write_long_line(directory / held, held_line_length);
        test_support::run_setup setup;
        setup.target = output_target::dev_null;
        const auto result = run_lorvane(directory.path(), setup);
        EXPECT_EQ(result.exit_status, 0) << held;
        // The list's long line names no file that can be opened: a missing file, said to no
        // terminal.
        EXPECT_EQ(result.err, "") << held;
        const long allowed_kib = static_cast<long>(2 * held_line_length / 1024) + (16 << 10);
        EXPECT_LE(result.peak_kib, allowed_kib) << held;
    }
}

// A read-only loop device over an image file, where the machine gives one (root, losetup).
class loop_device {
  public:
    explicit loop_device(const std::filesystem::path& image) {
        const std::string command =
            "losetup --find --show --read-only " + image.string() + " 2>/dev/null";
        if (FILE* output = popen(command.c_str(), "r")) {
            char line[256] = {};
            if (fgets(line, sizeof line, output) != nullptr) {
                name_ = std::string(line, strcspn(line, "\n"));
            }
            pclose(output);
        }
    }
    ~loop_device() {
        if (!name_.empty()) {
            EXPECT_EQ(std::system(("losetup --detach " + name_).c_str()), 0);
        }
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// A block device can be read again, so its long hit line is not held.
TEST(held_lines, a_long_hit_line_on_a_block_device_is_read_again) {
    if (sanitized) {
        GTEST_SKIP() << "a sanitized build's peak is not the program's";
    }
    temp_directory directory;
    // Line 2 is 64 MiB of 'a' and "bolt"; line feeds fill the image to whole sectors.
    write_long_line(directory / "image", 5 + (64u << 20));
    {
        std::fstream image(directory / "image", std::ios::binary | std::ios::in | std::ios::out);
        image << "bolt\n";
        image.seekp(5 + (64 << 20));
        image << "bolt\n" << std::string(511 - (5 + (64 << 20) + 5) % 512 + 1, '\n');
    }
    const loop_device device(directory / "image");
    if (device.name().empty()) {
        GTEST_SKIP() << "no loop device on this machine";
    }
    write_file(directory / "match.txt", "bolt\n");
    write_file(directory / "alllist.txt", device.name() + "\n");
    const auto result = run_lorvane(directory.path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string line = std::string(64u << 20, 'a') + "bolt";
    EXPECT_TRUE(result.out == "\nIn " + device.name() + "\n" + hit("1:bolt") + hit("2:" + line))
        << "output of " << result.out.size() << " bytes";
    EXPECT_LE(result.peak_kib, 32 << 10);
}

// The least address space, in MiB, in which a run of a short list starts and ends well here:
// the program, its libraries and its stack.
std::size_t least_address_space_mib() {
    temp_directory directory;
    write_file(directory / "match.txt", "b\n");
    write_file(directory / "alllist.txt", "f\n");
    write_file(directory / "f", "a\nb\n");
    for (std::size_t mib = 2;; mib += 1) {
        test_support::run_setup setup;
        setup.address_space = mib << 20;
        if (run_lorvane(directory.path(), setup).exit_status == 0 || mib == 256) {
            return mib;
        }
    }
}

// Peak resident memory cannot see room that is reserved but never touched: an address-space
// limit can. A 64 MiB search string, searched for in itself, takes three times its length and
// about 4 MiB more besides what a short run takes; the limit leaves 8 MiB over that, less than a
// reservation of half the line again, or one that counts the whole file as still to come.
TEST(held_lines, reserve_no_more_room_than_they_fill) {
    if (sanitized) {
        GTEST_SKIP() << "a sanitized build cannot start under an address space limit";
    }
    const std::size_t limit_mib = least_address_space_mib() + 3 * (held_line_length >> 20) + 12;
    for (const std::string before : {"", "x\n"}) {
        temp_directory directory;
        write_long_line(directory / "match.txt", held_line_length, before);
        write_file(directory / "alllist.txt", "match.txt\n");
        test_support::run_setup setup;
        setup.address_space = limit_mib << 20;
        setup.target = output_target::dev_null;
        const auto result = run_lorvane(directory.path(), setup);
        EXPECT_EQ(result.exit_status, 0)
            << "after " << before.size() << " bytes, in " << limit_mib << " MiB: " << result.err;
    }
}

TEST(held_lines, beyond_the_memory_allowed_end_as_a_said_failure) {
    if (sanitized) {
        GTEST_SKIP() << "a sanitized build cannot start under an address space limit";
    }
    temp_directory directory;
    write_long_line(directory / "match.txt", held_line_length);
    test_support::run_setup setup;
    setup.address_space = 48u << 20;
    const auto result = run_lorvane(directory.path(), setup);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "lorvane: out of memory\n");
}

} // namespace
