// End to end: the built program in a temporary directory, its output compared byte for byte.
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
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
     1},
    {"a character device reads like a file",
     {{"match.txt", "b\n"}, {"alllist.txt", "/dev/null\n"}},
     "\nIn /dev/null\n",
     0},
    {"a directory cannot be opened",
     {{"match.txt", "b\n"}, {"alllist.txt", "d\nf\n"}, {"d/", ""}},
     "\nIn d\nFile(s) missing\n",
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
    // A failure says what failed in one line; a report, even "File(s) missing", says nothing.
    if (c.expected_status == 0) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_TRUE(result.err.starts_with("lorvane: ") && result.err.ends_with("\n"))
            << result.err;
    }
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

} // namespace
