// Output to a terminal is written a line at a time, everything else in large blocks.
#include "fault_plan.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/text_io.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// One answer from isatty and the writes it should lead to. The title also becomes the test's name,
// so two titles must still differ once their spaces and punctuation have turned into '_'.
struct buffering_case {
    const char* title;
    bool terminal;                         // isatty says the output is a terminal
    int not_terminal_error;                // else isatty's errno
    std::vector<std::string> before_close; // the writes made before the handle is closed
    // GoogleTest finds this through the argument's type and prints the title in place of the
    // struct's raw bytes.
    friend void PrintTo(const buffering_case& c, std::ostream* out) { *out << c.title; }
};

// Each string in before_close is one write, not just a run of bytes. In the terminal row the
// second ends in two line feeds because new_line(out, 2) ends the line and adds an empty one, and
// both must leave together.
const std::vector<buffering_case> buffering_cases = {
    {"a terminal gets each line as it ends", true, 0, {"In parts.txt\n", "          2:bolt\n\n"}},
    {"a file or pipe gets nothing before the flush", false, ENOTTY, {}},
    {"a descriptor isatty cannot judge is buffered", false, EBADF, {}},
};

class output_buffering : public testing::TestWithParam<buffering_case> {};

TEST_P(output_buffering, writes_lines_at_their_end_only_on_a_terminal) {
    const buffering_case& c = GetParam();
    const int descriptor = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    fault::plan& plan = fault::reset();
    // -1 matches no open descriptor, so isatty denies being a terminal and gives the row's errno.
    // The plan is filled in before attach, so it holds for the handle's whole life.
    plan.terminal = c.terminal ? descriptor : -1;
    plan.not_terminal_error = c.not_terminal_error;
    {
        runtime::file_handle out = runtime::attach(descriptor, runtime::file_mode::out_file, "out");
        runtime::put(out, "In ");
        runtime::put(out, "parts.txt");
        // Holds in every row: two puts have been made but no line has ended, so even a terminal
        // has received nothing yet.
        EXPECT_TRUE(fault::writes_to(descriptor).empty()) << "a partial line was written";
        runtime::new_line(out);
        runtime::put(out, "          2:bolt");
        runtime::new_line(out, 2);
        // Compares the list of writes, so the same bytes split or joined differently would fail.
        EXPECT_EQ(fault::writes_to(descriptor), c.before_close);
        // Text with no line end, which even the terminal row holds back until close. That is why
        // it is missing from before_close and present in the final comparison.
        runtime::put(out, "tail");
        runtime::close(out);
    }
    // Joins the writes, since their number differs between the rows while the bytes must not:
    // buffering may change when output leaves, not what it says.
    std::string all;
    for (const std::string& bytes : fault::writes_to(descriptor)) {
        all += bytes;
    }
    EXPECT_EQ(all, "In parts.txt\n          2:bolt\n\ntail");
}

INSTANTIATE_TEST_SUITE_P(cases, output_buffering, testing::ValuesIn(buffering_cases),
                         [](const auto& info) {
                             return test_support::test_name(info.param.title);
                         });

// What a person at a terminal reads on standard error when a run meets a missing file or a
// search string from a CRLF file; a script reading it sees nothing, and the same report.
struct said_case {
    const char* title;
    test_support::file_list files;
    // The same with and without a terminal, since the message must not disturb the report.
    std::string expected_out;
    std::string said; // on standard error at a terminal
    friend void PrintTo(const said_case& c, std::ostream* out) { *out << c.title; }
};

// Ends the message when match.txt or alllist.txt itself is missing, but not when a listed file is.
// It stands before said_cases because that table copies it while being initialised, and globals of
// one file are initialised in the order they are written.
const std::string no_arguments = " (lorvane takes no arguments: it reads match.txt and alllist.txt "
                                 "in the working directory; see lorvane(1))\n";

// Names ended by NUL bytes, as find -print0 writes them, to about bytes in all.
std::string print0_list(std::size_t bytes) {
    std::string list;
    while (list.size() < bytes) {
        // The length is given because the literal holds a NUL, at which a plain conversion would
        // stop after "./x". Entries are 4 bytes, so the result is rounded up to a multiple of 4:
        // 6000 gives exactly 6000, the length its row expects in the message, while 6001 would
        // give 6004.
        list += std::string("./x\0", 4);
    }
    return list;
}

// The report carries a name's bytes unchanged; the message quotes and escapes them. The run ends
// at the first name that fails: with the list "f", "", "f" the second f is not reported. A list
// without line feeds is a single name, so "a\0b\0" is one name of 4 bytes. Strings holding NUL
// bytes need their length spelled out, and "\xbf" is kept apart from "a.txt" because a hex escape
// would take the 'a' as another digit.
const std::vector<said_case> said_cases = {
    {"a missing listed file, its name quoted",
     {{"match.txt", "b\n"}, {"alllist.txt", "f\ngone\n"}, {"f", "b\n"}},
     "\nIn f\n          1:b\nIn gone\nFile(s) missing\n",
     "lorvane: \"gone\": No such file or directory\n"},
    {"no match.txt",
     {{"alllist.txt", "f\n"}},
     "File(s) missing\n",
     "lorvane: \"match.txt\": No such file or directory" + no_arguments},
    {"no alllist.txt",
     {{"match.txt", "b\n"}},
     "\nFile(s) missing\n",
     "lorvane: \"alllist.txt\": No such file or directory" + no_arguments},
    {"an empty line of the list, by its number",
     {{"match.txt", "b\n"}, {"alllist.txt", "f\n\nf\n"}, {"f", "a\n"}},
     "\nIn f\nIn \nFile(s) missing\n",
     "lorvane: line 2 of alllist.txt is empty: it names no file\n"},
    {"a trailing blank shows between the quotes",
     {{"match.txt", "b\n"}, {"alllist.txt", "a.txt \n"}, {"a.txt", "b\n"}},
     "\nIn a.txt \nFile(s) missing\n",
     "lorvane: \"a.txt \": No such file or directory\n"},
    {"a byte-order mark is escaped",
     {{"match.txt", "b\n"},
      {"alllist.txt", "\xef\xbb\xbf"
                      "a.txt\n"},
      {"a.txt", "b\n"}},
     "\nIn \xef\xbb\xbf"
     "a.txt\nFile(s) missing\n",
     "lorvane: \"\\xef\\xbb\\xbf"
     "a.txt\": No such file or directory\n"},
    {"names ended by NUL bytes, as find -print0 writes them",
     {{"match.txt", "b\n"}, {"alllist.txt", std::string("a\0b\0", 4)}},
     std::string("\nIn a\0b\0", 8) + "\nFile(s) missing\n",
     "lorvane: \"a\\x00b\\x00\": the name holds a NUL byte (alllist.txt holds one name per "
     "line, each ended by a line feed)\n"},
    {"a long list that find -print0 wrote: the NUL is said first, the name by its length",
     {{"match.txt", "b\n"}, {"alllist.txt", print0_list(6000)}},
     "\nIn " + print0_list(6000) + "\nFile(s) missing\n",
     "lorvane: a name of 6000 bytes holds a NUL byte (alllist.txt holds one name per line, each "
     "ended by a line feed)\n"},
    {"a list with CRLF line ends",
     {{"match.txt", "b\n"}, {"alllist.txt", "f\r\n"}, {"f", "b\n"}},
     "\nIn f\r\nFile(s) missing\n",
     "lorvane: \"f\\r\": No such file or directory (alllist.txt may have CRLF line ends)\n"},
    {"a carriage return inside a name gives no CRLF hint",
     {{"match.txt", "b\n"}, {"alllist.txt", "a\rb.txt\n"}},
     "\nIn a\rb.txt\nFile(s) missing\n",
     "lorvane: \"a\\rb.txt\": No such file or directory\n"},
    {"valid UTF-8 as it is, invalid bytes, C1 controls and quotes escaped",
     {{"match.txt", "b\n"}, {"alllist.txt", "caf\xc3\xa9 \xff\xc2\x9b\"x\".txt\n"}},
     "\nIn caf\xc3\xa9 \xff\xc2\x9b\"x\".txt\nFile(s) missing\n",
     "lorvane: \"caf\xc3\xa9 \\xff\\xc2\\x9b\\\"x\\\".txt\": No such file or directory\n"},
    {"overlong forms, surrogates, code points past U+10FFFF and a cut sequence are escaped",
     {{"match.txt", "b\n"},
      {"alllist.txt", "\xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x98\x80 \xe2\x82\n"}},
     "\nIn \xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x98\x80 \xe2\x82\nFile(s) missing\n",
     "lorvane: \"\\xc0\\x80 \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \xf0\x9f\x98\x80 \\xe2\\x82\": "
     "No such file or directory\n"},
    {"the bounds of surrogates and of C1 controls",
     {{"match.txt", "b\n"},
      {"alllist.txt", "\xed\x9f\xbf \xed\xbf\xbf \xee\x80\x80 \xc2\x80 \xc2\x9f \xc2\xa0\n"}},
     "\nIn \xed\x9f\xbf \xed\xbf\xbf \xee\x80\x80 \xc2\x80 \xc2\x9f \xc2\xa0\nFile(s) missing\n",
     "lorvane: \"\xed\x9f\xbf \\xed\\xbf\\xbf \xee\x80\x80 \\xc2\\x80 \\xc2\\x9f \xc2\xa0\": "
     "No such file or directory\n"},
    {"a name of PATH_MAX bytes is not said again",
     {{"match.txt", "b\n"}, {"alllist.txt", std::string(PATH_MAX, 'n') + "\n"}},
     "\nIn " + std::string(PATH_MAX, 'n') + "\nFile(s) missing\n",
     "lorvane: a name of " + std::to_string(PATH_MAX) + " bytes: File name too long\n"},
    {"control bytes escaped, so that a name cannot move the cursor",
     {{"match.txt", "b\n"}, {"alllist.txt", "\x1b[2J\tx\\y\x7f\n"}},
     "\nIn \x1b[2J\tx\\y\x7f\nFile(s) missing\n",
     "lorvane: \"\\x1b[2J\\tx\\\\y\\x7f\": No such file or directory\n"},
    {"a search string from a CRLF match.txt, after the report",
     {{"match.txt", "b\r\n"}, {"alllist.txt", "f\n"}, {"f", "b\nb\r\n"}},
     "\nIn f\n          2:b\r\n",
     "lorvane: note: the search string ends in a carriage return (match.txt may have CRLF line "
     "ends)\n"},
};

class said_at_a_terminal : public testing::TestWithParam<said_case> {};

// Runs the program inside the test process, with descriptor 2 posing as a terminal or not.
TEST_P(said_at_a_terminal, only_to_a_person) {
    const said_case& c = GetParam();
    for (const bool terminal : {true, false}) {
        // Files and plan are made anew on each turn, so that what the first turn wrote is not
        // counted in the second.
        fault::in_directory directory(c.files);
        fault::plan& plan = fault::reset();
        plan.terminal = terminal ? 2 : -1;
        // A missing file is reported in the output and does not change the status, which stays 0
        // in every row.
        EXPECT_EQ(lorvane::run_program(), 0);
        EXPECT_EQ(fault::captured(1), c.expected_out) << (terminal ? "terminal" : "script");
        EXPECT_EQ(fault::captured(2), terminal ? c.said : "");
    }
}

INSTANTIATE_TEST_SUITE_P(cases, said_at_a_terminal, testing::ValuesIn(said_cases),
                         [](const auto& info) {
                             return test_support::test_name(info.param.title);
                         });

// Reads from a terminal's master side until it has received expected; false after 10 s
// without progress.
bool receive(int master, const std::string& expected, std::string& received) {
    // Stops on length alone and leaves the contents to the comparison at the end, so wrong text of
    // the right length, or text beyond the expected, gives false. Bytes already in received count
    // towards expected, which lets a caller go on from an earlier call.
    while (received.size() < expected.size()) {
        pollfd ready{master, POLLIN, 0};
        char bytes[256];
        // The 10 seconds start again with each wait, so a slow but steady program passes. A
        // timeout or a poll error becomes -1 and ends the loop like a failed read; what came so
        // far stays in received for the failure message.
        const ssize_t got = poll(&ready, 1, 10'000) == 1 ? ::read(master, bytes, sizeof bytes) : -1;
        if (got <= 0) {
            return false;
        }
        received.append(bytes, static_cast<std::size_t>(got));
    }
    return received == expected;
}

// A terminal whose slave end passes bytes as they are written: no CR before each LF.
void open_raw_terminal(int& master, int& slave) {
    // A failed ASSERT returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    // Turns off output processing, which would send "In f\n" as "In f\r\n" and upset both the
    // length and the comparison in receive. The settings belong to the terminal, not the
    // descriptor, so the program started later on this slave gets them too.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
}

// A hit in f, then a name that does not open.
const test_support::file_list gone_after_a_hit = {
    {"match.txt", "b\n"}, {"alllist.txt", "f\ngone\n"}, {"f", "b\n"}};

TEST(terminal_output, hits_show_while_the_listed_file_is_still_being_written) {
    const test_support::temp_directory directory;
    test_support::make_files(directory.path(),
                             {{"match.txt", "bolt\n"}, {"alllist.txt", "feed\n"}});
    // A named pipe has no end of file while a writer holds it open, so the program can be caught
    // in the middle of a listed file.
    ASSERT_EQ(mkfifo((directory / "feed").c_str(), 0600), 0);
    int master = -1;
    int slave = -1;
    ASSERT_NO_FATAL_FAILURE(open_raw_terminal(master, slave));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(directory.path().c_str()) != 0 || dup2(slave, 1) < 0) {
            // _exit, not exit: the child is a copy of the test process and must not flush its
            // buffers or run its exit handlers.
            _exit(127);
        }
        // execl takes a variable number of arguments, so the null that ends them needs its pointer
        // type written out.
        execl(LORVANE_BINARY, "lorvane", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(slave);
    // Read and write, so that the open does not wait for the program: it would wait forever
    // had the program failed to start.
    const int feed = ::open((directory / "feed").c_str(), O_RDWR | O_CLOEXEC);
    std::string received;
    // The 13 bytes are two lines, "nut" and "bolt one"; the first has no match, hence the hit's
    // number 2. Each condition guards the next, so nothing is written to a pipe that did not open.
    const bool first = feed >= 0 && ::write(feed, "nut\nbolt one\n", 13) == 13 &&
                       receive(master, "\nIn feed\n          2:bolt one\n", received);
    EXPECT_TRUE(first) << "received while the file is open: " << received;
    // received + "..." is a temporary made before the call, so expected stays fixed while receive
    // appends to received. It holds the whole text so far, not just the new line.
    const bool second = first && ::write(feed, "bolt two\n", 9) == 9 &&
                        receive(master, received + "          3:bolt two\n", received);
    EXPECT_TRUE(second) << "received: " << received;
    ::close(feed);
    if (!second) {
        // After a success, closing feed has given the program its end of file and it ends by
        // itself. After a failure it might still be waiting, and waitpid below would then wait
        // with it.
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Standard output and standard error on one terminal, as a person runs it: the report so far
// comes before the reason a file is missing.
TEST(terminal_output, the_report_comes_before_the_missing_file_line) {
    const test_support::temp_directory directory;
    test_support::make_files(directory.path(), gone_after_a_hit);
    int master = -1;
    int slave = -1;
    ASSERT_NO_FATAL_FAILURE(open_raw_terminal(master, slave));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both outputs share one terminal, so the master side yields their bytes in the order they
        // were written.
        if (chdir(directory.path().c_str()) != 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) {
            _exit(127);
        }
        execl(LORVANE_BINARY, "lorvane", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(slave);
    const std::string expected = "\nIn f\n          1:b\nIn gone\nFile(s) missing\n"
                                 "lorvane: \"gone\": No such file or directory\n";
    std::string received;
    // EXPECT, not ASSERT, so that a mismatch still goes on to collect the child and close the
    // master.
    EXPECT_TRUE(receive(master, expected, received)) << "received: " << received;
    int status = 0;
    waitpid(child, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Standard output to a pipe, standard error on a terminal: the report is flushed before the
// reason a file is missing is said, as the calls' order shows.
TEST(terminal_output, the_report_is_flushed_before_the_missing_file_line) {
    const test_support::temp_directory directory;
    test_support::make_files(directory.path(), gone_after_a_hit);
    int master = -1;
    int slave = -1;
    ASSERT_NO_FATAL_FAILURE(open_raw_terminal(master, slave));
    test_support::run_setup setup;
    // Standard error must be a terminal for the reason to be said at all. The master stays open
    // until the run is over, though nothing reads it, since writes to a slave without a master
    // fail.
    setup.err_descriptor = slave;
    setup.traced = "write";
    const test_support::run_result run = test_support::run_lorvane(directory.path(), setup);
    ::close(slave);
    ::close(master);
    // 127 is the status by which a shell reports a command it did not find; here it is taken to
    // mean strace, and the test is skipped.
    if (run.exit_status == 127) {
        GTEST_SKIP() << "strace is missing: apt-get install strace";
    }
    EXPECT_EQ(run.out, "\nIn f\n          1:b\nIn gone\nFile(s) missing\n");
    const std::size_t report = run.trace.find("write(1, ");
    const std::size_t reason = run.trace.find("write(2, ");
    // Needed before the comparison: npos is the largest size_t, so a missing reason would pass as
    // coming after the report. A missing report needs no such check, as npos is less than nothing
    // and fails below.
    ASSERT_NE(reason, std::string::npos) << run.trace;
    EXPECT_LT(report, reason) << run.trace;
}

} // namespace
