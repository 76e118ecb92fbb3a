// Output to a terminal is written a line at a time, everything else in large blocks.
#include "fault_plan.hpp"
#include "runtime_services/text_io.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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

struct buffering_case {
    const char* title;
    bool terminal;                         // isatty says the output is a terminal
    int not_terminal_error;                // else isatty's errno
    std::vector<std::string> before_close; // the writes made before the handle is closed
    friend void PrintTo(const buffering_case& c, std::ostream* out) { *out << c.title; }
};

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
    plan.terminal = c.terminal ? descriptor : -1;
    plan.not_terminal_error = c.not_terminal_error;
    {
        runtime::file_handle out = runtime::attach(descriptor, runtime::file_mode::out_file, "out");
        runtime::put(out, "In ");
        runtime::put(out, "parts.txt");
        EXPECT_TRUE(fault::writes_to(descriptor).empty()) << "a partial line was written";
        runtime::new_line(out);
        runtime::put(out, "          2:bolt");
        runtime::new_line(out, 2);
        EXPECT_EQ(fault::writes_to(descriptor), c.before_close);
        runtime::put(out, "tail");
        runtime::close(out);
    }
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

// Reads from a terminal's master side until it has received expected; false after 10 s
// without progress.
bool receive(int master, const std::string& expected, std::string& received) {
    while (received.size() < expected.size()) {
        pollfd ready{master, POLLIN, 0};
        char bytes[256];
        const ssize_t got = poll(&ready, 1, 10'000) == 1 ? ::read(master, bytes, sizeof bytes) : -1;
        if (got <= 0) {
            return false;
        }
        received.append(bytes, static_cast<std::size_t>(got));
    }
    return received == expected;
}

TEST(terminal_output, hits_show_while_the_listed_file_is_still_being_written) {
    const test_support::temp_directory directory;
    test_support::make_files(directory.path(),
                             {{"match.txt", "bolt\n"}, {"alllist.txt", "feed\n"}});
    ASSERT_EQ(mkfifo((directory / "feed").c_str(), 0600), 0);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw); // no CR before each LF
    tcsetattr(slave, TCSANOW, &raw);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(directory.path().c_str()) != 0 || dup2(slave, 1) < 0) {
            _exit(127);
        }
        execl(LORVANE_BINARY, "lorvane", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(slave);
    // Read and write, so that the open does not wait for the program: it would wait forever
    // had the program failed to start.
    const int feed = ::open((directory / "feed").c_str(), O_RDWR | O_CLOEXEC);
    std::string received;
    const bool first = feed >= 0 && ::write(feed, "nut\nbolt one\n", 13) == 13 &&
                       receive(master, "\nIn feed\n          2:bolt one\n", received);
    EXPECT_TRUE(first) << "received while the file is open: " << received;
    const bool second = first && ::write(feed, "bolt two\n", 9) == 9 &&
                        receive(master, received + "          3:bolt two\n", received);
    EXPECT_TRUE(second) << "received: " << received;
    ::close(feed);
    if (!second) {
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
