// lorvane-parallel against one lorvane run: the same report, status and standard error for
// any list, in parts of any size, on this machine's workers and through GNU parallel.
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::run_result;
using test_support::run_setup;

bool parallel_installed() {
    return std::system("parallel --version >/dev/null 2>&1") == 0;
}

// Skips where GNU parallel is not installed, except under CI, which installs it.
#define NEED_PARALLEL()                                                                            \
    do {                                                                                           \
        if (!parallel_installed()) {                                                               \
            if (std::getenv("CI") != nullptr) {                                                    \
                FAIL() << "GNU parallel is not installed";                                         \
            }                                                                                      \
            GTEST_SKIP() << "GNU parallel is not installed (apt-get install parallel)";            \
        }                                                                                          \
    } while (false)

run_setup split_in(int part_names, run_setup setup = {}) {
    setup.program = LORVANE_PARALLEL_BINARY;
    setup.arguments = {"--part-names", std::to_string(part_names), "-j", "3"};
    return setup;
}

void expect_same(const run_result& one, const run_result& split, const std::string& what) {
    EXPECT_EQ(split.out, one.out) << what;
    EXPECT_EQ(split.err, one.err) << what;
    EXPECT_EQ(split.exit_status, one.exit_status) << what;
    EXPECT_EQ(split.signal, one.signal) << what;
}

// The parts' sizes every case is split in: one name a part, a few, and more than most lists.
const std::vector<int> part_sizes = {1, 2, 7};

struct list_case {
    const char* title;
    test_support::file_list files;                  // over some_files: alllist.txt at least
    std::function<void(const fs::path&)> more = {}; // what a file list cannot make
    friend void PrintTo(const list_case& c, std::ostream* out) { *out << c.title; }
};

void files(const fs::path& directory, const test_support::file_list& list) {
    test_support::make_files(directory, list);
}

// Files of each form a report takes: hits, no hit, empty, a last line without its line feed.
void some_files(const fs::path& directory) {
    files(directory, {{"match.txt", "other\nab\n"},
                      {"hits", "xab\nyy\nab ab\n"},
                      {"none", "nothing here\n"},
                      {"empty", ""},
                      {"unended", "ab at the end"},
                      {"sub/", ""},
                      {"sub/deep/", ""},
                      {"sub/deep/file", "1\n2ab\n"}});
}

std::string two_hundred_names() {
    std::string list;
    for (int name = 0; name < 200; ++name) {
        list += name % 3 == 0 ? "hits\n" : name % 3 == 1 ? "sub/deep/file\n" : "none\n";
    }
    return list;
}

const std::vector<list_case> list_cases = {
    {"names of every form resolve as in one run",
     {{" blank", "ab\n"},
      {"two words", "ab\n"},
      {"\xc3\xbcnicode", "ab\n"},
      {"$(touch injected)", "ab\n"},
      {"quote'\"back\\slash", "ab\n"},
      {"-dash", "ab\n"}},
     [](const fs::path& d) {
         fs::create_symlink("hits", d / "link");
         fs::create_symlink(d / "sub", d / "sub-link");
         files(d, {{"alllist.txt",
                    "hits\nnone\nempty\nunended\nsub/deep/file\n./hits\n.//sub/deep/file\n"
                    "sub/../hits\nsub/deep/../../none\nlink\nsub-link/deep/file\n" +
                        (d / "hits").string() + "\n" + (d / "sub//deep/file").string() +
                        "\n blank\ntwo words\n\xc3\xbcnicode\n$(touch injected)\n"
                        "quote'\"back\\slash\n-dash\n/dev/null\nhits"}});
     }},
    {"a missing name ends the report, later parts dropped",
     {{"alllist.txt", "hits\nnone\nhits\nempty\nhits\ngone\nhits\nunended\nhits\n"}}},
    {"an empty line ends the report", {{"alllist.txt", "hits\nnone\nhits\nunended\n\nhits\n"}}},
    {"CRLF names hold their carriage return",
     {{"hits\r", "ab\r\n"}, {"alllist.txt", "hits\r\nhits\r\nhits\r\nnone\r\n"}}},
    {"a directory is not a file", {{"alllist.txt", "hits\nnone\nhits\nsub\nhits\n"}}},
    {"a name holding a NUL byte ends the report",
     {{"alllist.txt", std::string("hits\nnone\nhits\nhi\0ts\nhits\n", 26)}}},
    {"names that a part would resolve elsewhere",
     {{"../outside", "ab outside\n"},
      {"alllist.txt", "hits\nnone\n../outside\nhits\nmatch.txt\nalllist.txt\n"}}},
    {"names of the opening process's own go to one lorvane",
     {{"alllist.txt", "hits\nnone\n/proc/self/cwd/hits\n/dev/stdin\n/dev/fd/1\n"
                      "/dev/stderr\nhits\n"}}},
    {"names that lead through the process's own descriptors, however spelled",
     {},
     [](const fs::path& d) {
         fs::create_symlink("/proc/self", d / "me");
         fs::create_symlink("/proc/self/fd/3", d / "to-fd");
         files(d, {{"alllist.txt", "hits\nnone\nhits\n/dev/../dev/fd/3\nhits\nme/fd/3\n"
                                   "/tmp/../proc/self/fd/3\nto-fd\nme/status\nhits\n"}});
     }},
    {"a chain of forty links, the most a name may take",
     {},
     [](const fs::path& d) {
         fs::create_symlink("hits", d / "link0");
         for (int link = 1; link < 40; ++link) {
             fs::create_symlink("link" + std::to_string(link - 1),
                                d / ("link" + std::to_string(link)));
         }
         fs::create_symlink("link39", d / "link40");
         files(d, {{"alllist.txt", "hits\nnone\nlink39\nhits\nlink40\nhits\n"}});
     }},
    {"an empty search string fails at the first line",
     {{"match.txt", "ab\n\n\n"}, {"alllist.txt", "empty\nhits\nnone\nhits\n"}}},
    {"a search string with a carriage return and a NUL byte",
     {{"match.txt", std::string("a\0b\r\n", 5)},
      {"zero", std::string("x a\0b\r\nno\na\0b\n", 15)},
      {"alllist.txt", "zero\nhits\nzero\nzero\n"}}},
    {"an empty last line ended by its line feed names nothing",
     {{"match.txt", "other\nab\n\n"}, {"alllist.txt", "hits\nnone\nhits\n\n"}}},
    {"a search string in a last line without its line feed",
     {{"match.txt", "other\nab ab"}, {"alllist.txt", "hits\nnone\nhits\nhits"}}},
    {"a list of two hundred names", {{"alllist.txt", two_hundred_names()}}},
};

class split_list : public testing::TestWithParam<list_case> {};

TEST_P(split_list, joins_into_the_report_of_one_run) {
    const test_support::temp_directory top;
    const fs::path directory = top / "work";
    fs::create_directory(directory);
    fs::create_directory(top / "tmp");
    some_files(directory);
    files(directory, GetParam().files);
    if (GetParam().more) {
        GetParam().more(directory);
    }
    const run_result one = test_support::run_lorvane(directory, run_setup{});
    for (const int part_names : part_sizes) {
        run_setup setup = split_in(part_names);
        setup.environment = {"TMPDIR=" + (top / "tmp").string()};
        expect_same(one, test_support::run_lorvane(directory, setup),
                    "parts of " + std::to_string(part_names));
        EXPECT_TRUE(fs::is_empty(top / "tmp")) << "temporary files left";
    }
    EXPECT_FALSE(fs::exists(directory / "injected")) << "a name was run as a command";
}

// A list of more than a block, split by its bytes as by default: an empty line just past the
// first block's end, then none; a report of more than a block; a failed write.
TEST(split_list_long, parts_of_bytes_join_as_one_run) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    const std::string name = "sub/deep/file\n";
    std::string list;
    while (list.size() < (1U << 20) + 3 * name.size()) {
        list += name;
    }
    const std::string with_empty_line = list + "\n" + list;
    for (const std::string& bytes : {with_empty_line, list + list}) {
        files(directory.path(), {{"alllist.txt", bytes}});
        const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
        run_setup by_bytes;
        by_bytes.program = LORVANE_PARALLEL_BINARY;
        by_bytes.arguments = {"-j", "3"};
        expect_same(one, test_support::run_lorvane(directory.path(), by_bytes), "by bytes");
        run_setup full = by_bytes;
        full.target = test_support::output_target::dev_full;
        run_setup one_full;
        one_full.target = test_support::output_target::dev_full;
        expect_same(test_support::run_lorvane(directory.path(), one_full),
                    test_support::run_lorvane(directory.path(), full), "to /dev/full");
    }
}

INSTANTIATE_TEST_SUITE_P(cases, split_list, testing::ValuesIn(list_cases), [](const auto& info) {
    return test_support::test_name(info.param.title);
});

// A read error in a later part: a regular file that fails its first read.
TEST(split_list_failing, a_read_error_ends_the_report_with_its_status) {
    const char* failing = "/proc/sys/net/ipv6/conf/all/stable_secret";
    char byte = 0;
    const int probe = ::open(failing, O_RDONLY);
    const bool fails = probe >= 0 && ::read(probe, &byte, 1) < 0;
    if (probe >= 0) {
        ::close(probe);
    }
    if (!fails) {
        GTEST_SKIP() << failing << " reads without an error here";
    }
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(),
          {{"alllist.txt", std::string("hits\nnone\nhits\n") + failing + "\nhits\n"}});
    const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
    ASSERT_EQ(one.exit_status, 1);
    for (const int part_names : part_sizes) {
        expect_same(one, test_support::run_lorvane(directory.path(), split_in(part_names)),
                    "parts of " + std::to_string(part_names));
    }
}

// The output listed as an input: refused where one run refuses it, whichever part holds it.
TEST(split_list_output, the_output_listed_is_refused_as_in_one_run) {
    for (const char* list : {"out\nhits\nhits\n", "hits\nnone\nhits\nout\nhits\n",
                             "hits\nnone\nhits\n/dev/stdout\nhits\n"}) {
        const test_support::temp_directory directory;
        some_files(directory.path());
        files(directory.path(), {{"alllist.txt", list}});
        run_setup to_file;
        to_file.target = test_support::output_target::named;
        to_file.output_name = "out";
        files(directory.path(), {{"out", "before\n"}});
        const run_result one = test_support::run_lorvane(directory.path(), to_file);
        ASSERT_EQ(one.exit_status, 1) << list;
        for (const int part_names : part_sizes) {
            files(directory.path(), {{"out", "before\n"}});
            expect_same(one,
                        test_support::run_lorvane(directory.path(), split_in(part_names, to_file)),
                        std::string(list) + ", parts of " + std::to_string(part_names));
        }
    }
}

// A process that opens a FIFO for writing, which waits until a reader opens it, writes text
// and ends; what it wrote the report shows.
class fifo_writer {
  public:
    fifo_writer(const fs::path& fifo, std::function<std::string()> text) {
        pid_ = fork();
        if (pid_ == 0) {
            const int end = ::open(fifo.c_str(), O_WRONLY);
            const std::string bytes = text();
            _exit(end >= 0 && ::write(end, bytes.data(), bytes.size()) ==
                                  static_cast<ssize_t>(bytes.size())
                      ? 0
                      : 1);
        }
    }
    ~fifo_writer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // True once it has written and ended; false while its open still waits for a reader.
    bool done() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) {
            return false;
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    pid_t pid_ = -1;
};

// Two FIFOs in different parts: the second is opened only once the first has been read to its
// end, as one run opens them, and the parts after each are joined in order.
TEST(split_list_fifos, each_is_opened_in_its_turn) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    std::string list;
    for (int name = 0; name < 5; ++name) {
        list += "hits\nnone\n";
    }
    files(directory.path(), {{"alllist.txt", list + "first\n" + list + "second\n" + list}});
    ASSERT_EQ(mkfifo((directory / "first").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((directory / "second").c_str(), 0600), 0);
    const fs::path first_done = directory / "first-done";
    auto run = [&](const run_setup& setup) {
        fs::remove(first_done);
        fifo_writer first(directory / "first", [] { return std::string("ab first\n"); });
        fifo_writer second(directory / "second", [&] {
            // Opened: the first FIFO must have been read, and its writer have ended.
            for (int wait = 0; wait < 50 && !fs::exists(first_done); ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::string(fs::exists(first_done) ? "ab in turn\n" : "ab too early\n");
        });
        std::thread marker([&] {
            for (int wait = 0; wait < 2000 && !first.done(); ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            test_support::write_file(first_done, "");
        });
        run_result result = test_support::run_lorvane(directory.path(), setup);
        marker.join();
        return result;
    };
    const run_result one = run(run_setup{});
    ASSERT_NE(one.out.find("ab in turn"), std::string::npos) << one.out;
    for (const int part_names : part_sizes) {
        expect_same(one, run(split_in(part_names)), "parts of " + std::to_string(part_names));
    }
}

// Files whose pages are not in the page cache, asked for ahead by each part's worker: the same
// report, and a FIFO among them never opened, here after a missing name.
TEST(split_list_cold, parts_not_in_the_page_cache_join_as_one_run) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    std::string list;
    for (int name = 0; name < 600; ++name) {
        std::string file = "f";
        file += std::to_string(name);
        files(directory.path(), {{file, "x\nab " + file + "\n"}});
        list += file + (name == 300 ? "\ngone\nfeed\n" : "\n");
    }
    files(directory.path(), {{"alllist.txt", list}});
    ASSERT_EQ(mkfifo((directory / "feed").c_str(), 0600), 0);
    fifo_writer writer(directory / "feed", [] { return std::string("ab\n"); });
    const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
    for (int name = 0; name < 600; ++name) {
        const int file = ::open((directory / ("f" + std::to_string(name))).c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
        ::close(file);
    }
    expect_same(one, test_support::run_lorvane(directory.path(), split_in(50)), "cold");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writer.done()) << "the FIFO was opened";
}

// A list of "hits" count times, the list's own descriptor's fdinfo, and "hits" count times
// again: the fdinfo says where the list's reads stand.
std::string around_the_list(int count) {
    std::string names;
    for (int name = 0; name < count; ++name) {
        names += "hits\n";
    }
    return names + "/proc/self/fdinfo/3\n" + names;
}

// The rest of the list walked by the run's own process reads the list as one run reads it: a
// name of the list's own descriptor finds it where one run's stands, and -j 1 is one run.
TEST(split_list_rest, reads_the_list_as_one_run_reads_it) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"match.txt", "pos\n"}, {"alllist.txt", around_the_list(6000)}});
    const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
    ASSERT_NE(one.out.find("pos:"), std::string::npos);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"-j", "1"}, {"--part-names", "700", "-j", "4"}}) {
        run_setup setup;
        setup.program = LORVANE_PARALLEL_BINARY;
        setup.arguments = arguments;
        expect_same(one, test_support::run_lorvane(directory.path(), setup),
                    arguments.empty() ? "default" : arguments[0]);
    }
}

// A FIFO for alllist.txt is read by one walk as one run reads it: never opened to be
// counted or split ahead of it.
TEST(split_list_fifos, a_fifo_list_is_read_as_one_run_reads_it) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    ASSERT_EQ(mkfifo((directory / "alllist.txt").c_str(), 0600), 0);
    std::string names;
    for (int name = 0; name < 3000; ++name) {
        names += name % 2 ? "hits\n" : "none\n";
    }
    run_setup setup;
    setup.seconds = 20;
    const run_result one = [&] {
        fifo_writer writer(directory / "alllist.txt", [&] { return names; });
        return test_support::run_lorvane(directory.path(), setup);
    }();
    ASSERT_EQ(one.exit_status, 0);
    setup.program = LORVANE_PARALLEL_BINARY;
    setup.arguments = {"-j", "3"};
    fifo_writer writer(directory / "alllist.txt", [&] { return names; });
    expect_same(one, test_support::run_lorvane(directory.path(), setup), "a FIFO list");
}

// A FIFO after a missing name is never opened: its writer still waits when the run has ended.
TEST(split_list_fifos, one_after_a_missing_name_is_never_opened) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"alllist.txt", "hits\nnone\ngone\nhits\nfeed\nhits\n"}});
    ASSERT_EQ(mkfifo((directory / "feed").c_str(), 0600), 0);
    fifo_writer writer(directory / "feed", [] { return std::string("ab\n"); });
    const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
    for (const int part_names : part_sizes) {
        expect_same(one, test_support::run_lorvane(directory.path(), split_in(part_names)),
                    "parts of " + std::to_string(part_names));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writer.done()) << "the FIFO was opened";
}

// A stand-in for ssh that runs the command here; what it was given is logged in ssh.log. Its
// first call runs first_call instead, where one is given: a shell's words over "$*".
fs::path stand_in_ssh(const fs::path& directory, const std::string& first_call = "") {
    const fs::path ssh = directory / "ssh";
    // It runs again in a login's environment, as sshd gives it: GNU parallel's command on a
    // host runs under $SHELL, which the caller's environment may lack.
    std::string script = "#!/bin/sh\n"
                         "[ \"${SSH_CONNECTION-}\" ] || exec env -i PATH=/usr/bin:/bin "
                         "SHELL=/bin/sh HOME=\"${HOME:-/}\" "
                         "SSH_CONNECTION='127.0.0.1 1 127.0.0.1 22' \"$0\" \"$@\"\n"
                         "# Drops the options and the host, as ssh would, and runs the command "
                         "here.\n"
                         "echo \"$*\" >>'" +
                         (directory / "ssh.log").string() +
                         "'\n"
                         "while [ $# -gt 0 ]; do case $1 in -l|-p|-o) shift 2 ;; -*) shift ;; "
                         "*) break ;; esac; done\n"
                         "shift; [ \"${1-}\" = -- ] && shift\n";
    if (!first_call.empty()) {
        script += "if mkdir '" + (directory / "first-call").string() + "' 2>/dev/null; then " +
                  first_call + "; fi\n";
    }
    files(directory, {{"ssh", script + "exec sh -c \"$*\"\n"}});
    fs::permissions(ssh, fs::perms::owner_all);
    return ssh;
}

run_setup split_elsewhere(int part_names, const fs::path& ssh, run_setup setup = {}) {
    run_setup remote = split_in(part_names, setup);
    remote.arguments = {"--part-names", std::to_string(part_names),
                        "--sshlogin",   "2/elsewhere",
                        "--ssh",        ssh.string()};
    return remote;
}

// Parts on other hosts, reached through the stand-in for ssh.
TEST(split_list_hosts, parts_run_through_the_ssh_command) {
    NEED_PARALLEL();
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(),
          {{"alllist.txt", "hits\nnone\nsub/deep/file\nhits\nunended\ngone\nhits\n"}});
    const fs::path ssh = stand_in_ssh(directory.path());
    const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
    for (const int part_names : part_sizes) {
        expect_same(one,
                    test_support::run_lorvane(directory.path(), split_elsewhere(part_names, ssh)),
                    "parts of " + std::to_string(part_names));
    }
    EXPECT_NE(test_support::read_file(directory / "ssh.log").find("elsewhere"), std::string::npos)
        << "the parts did not go through the ssh command";
}

// A short list goes to one lorvane: no parallel is run, even where a broken one is found.
TEST(split_list_short, a_short_list_is_searched_by_one_lorvane) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"alllist.txt", "hits\nnone\nhits\n"},
                             {"bin/", ""},
                             {"bin/parallel", "#!/bin/sh\necho broken >&2\nexit 9\n"}});
    fs::permissions(directory / "bin/parallel", fs::perms::owner_all);
    run_setup setup;
    setup.program = LORVANE_PARALLEL_BINARY;
    setup.environment = {"PATH=" + (directory / "bin").string() + ":/usr/bin:/bin"};
    expect_same(test_support::run_lorvane(directory.path(), run_setup{}),
                test_support::run_lorvane(directory.path(), setup), "a short list");
}

struct usage_case {
    const char* title;
    std::vector<std::string> arguments;
    int status;
    const char* said; // the start of standard error
};

TEST(split_list_usage, wrong_arguments_are_said_with_status_2) {
    const std::vector<usage_case> cases = {
        {"an operand", {"alllist.txt"}, 2, "lorvane-parallel: no operands are taken"},
        {"no jobs", {"-j", "0"}, 2, "lorvane-parallel: -j and --part-names take a count"},
        {"an unknown option", {"--frobnicate"}, 2, "lorvane-parallel: an unknown option"},
        {"an option without its value", {"-j"}, 2, "lorvane-parallel: an unknown option"},
        {"help", {"--help"}, 0, ""},
    };
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"alllist.txt", "hits\n"}});
    for (const usage_case& c : cases) {
        run_setup setup;
        setup.program = LORVANE_PARALLEL_BINARY;
        setup.arguments = c.arguments;
        const run_result result = test_support::run_lorvane(directory.path(), setup);
        EXPECT_EQ(result.exit_status, c.status) << c.title;
        EXPECT_TRUE(result.err.starts_with(c.said)) << c.title << ": " << result.err;
        EXPECT_EQ(result.out.empty(), c.status != 0) << c.title;
    }
}

// Without GNU parallel the parts on this machine run all the same; other hosts need it, said
// in one line, status 1.
TEST(split_list_usage, gnu_parallel_is_needed_for_other_hosts_only) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"alllist.txt", "hits\nhits\n"}});
    run_setup setup = split_in(1);
    setup.environment = {"PATH=" + (directory / "nowhere").string()};
    expect_same(test_support::run_lorvane(directory.path(), run_setup{}),
                test_support::run_lorvane(directory.path(), setup), "without GNU parallel");
    setup.arguments = {"--part-names", "1", "-S", "elsewhere"};
    const run_result result = test_support::run_lorvane(directory.path(), setup);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("lorvane-parallel: GNU parallel"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

// Processes whose working directory lies under directory.
std::vector<std::string> working_under(const fs::path& directory) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const fs::path cwd = fs::read_symlink(process.path() / "cwd", ignored);
        if (!ignored && cwd.string().starts_with(directory.string())) {
            found.push_back(process.path().filename().string());
        }
        ignored.clear();
    }
    return found;
}

// Stopped by SIGTERM while it reads an endless device, nothing of the run is left: no process,
// no temporary file.
TEST(split_list_signals, a_stopped_run_leaves_no_process_and_no_file) {
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"alllist.txt", "hits\nnone\n/dev/zero\nhits\n"}, {"tmp/", ""}});
    const fs::path temporary = directory / "tmp";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (chdir(directory.path().c_str()) != 0 || null < 0 || dup2(null, 1) < 0) {
            _exit(127);
        }
        setenv("TMPDIR", temporary.c_str(), 1);
        execl(LORVANE_PARALLEL_BINARY, "lorvane-parallel", "--part-names", "1", nullptr);
        _exit(127);
    }
    // The device is read by then.
    for (int wait = 0; wait < 200 && working_under(directory.path()).empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(working_under(directory.path()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(temporary));
}

// A terminal on standard error, read from its master side until the program ends.
struct terminal_run {
    run_result result;
    std::string terminal;
};

terminal_run run_at_a_terminal(const fs::path& directory, run_setup setup, bool output_too) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    setup.err_descriptor = slave;
    if (output_too) {
        setup.out_descriptor = slave;
    }
    terminal_run run;
    std::thread reader([&] {
        char bytes[4096];
        for (ssize_t got; (got = ::read(master, bytes, sizeof bytes)) > 0;) {
            run.terminal.append(bytes, static_cast<std::size_t>(got));
        }
    });
    run.result = test_support::run_lorvane(directory, setup);
    ::close(slave);
    reader.join();
    ::close(master);
    return run;
}

struct terminal_case {
    const char* title;
    const char* match;
    const char* list;
};

// At a terminal the same lines as one run, after the report: why a file is missing, with the
// line of an empty one, and the note on a search string that ends in a carriage return.
TEST(split_list_terminal, says_what_one_run_says_after_the_report) {
    const std::vector<terminal_case> cases = {
        {"a missing name", "ab\n", "hits\nnone\nhits\ngone\nhits\n"},
        {"an empty line", "ab\n", "hits\nnone\nhits\nhits\n\nhits\n"},
        {"a CRLF name", "ab\n", "hits\nnone\nhits\r\nhits\n"},
        {"a search string with a carriage return", "ab\r\n", "hits\nnone\nhits\nhits\n"},
    };
    for (const terminal_case& c : cases) {
        const test_support::temp_directory directory;
        some_files(directory.path());
        files(directory.path(), {{"match.txt", c.match}, {"alllist.txt", c.list}});
        // Both outputs on the terminal: no bar, and the same bytes there.
        const terminal_run one = run_at_a_terminal(directory.path(), run_setup{}, true);
        ASSERT_NE(one.terminal, "") << c.title;
        for (const int part_names : {1, 2}) {
            const terminal_run split =
                run_at_a_terminal(directory.path(), split_in(part_names), true);
            EXPECT_EQ(split.terminal, one.terminal) << c.title << ", parts of " << part_names;
            EXPECT_EQ(split.result.exit_status, one.result.exit_status) << c.title;
        }
        // The report to a file: the same lines on the terminal.
        const terminal_run said = run_at_a_terminal(directory.path(), run_setup{}, false);
        const terminal_run split = run_at_a_terminal(directory.path(), split_in(1), false);
        EXPECT_EQ(split.result.out, said.result.out) << c.title;
        EXPECT_EQ(split.terminal, said.terminal) << c.title;
    }
}

// A host's long part, searched there by several workers: where one of them ends the report,
// the run ends as one run does, with the same lines at a terminal; a FIFO there waits for its
// turn here.
TEST(split_list_hosts, a_long_part_ends_where_one_run_ends) {
    NEED_PARALLEL();
    std::string many;
    for (int times = 0; times < 2; ++times) {
        many += two_hundred_names();
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a missing name", many + "gone\n" + many + "hits\n"},
        {"an empty line", many + "\n" + many + "hits\n"},
        {"a FIFO", many + "feed\n" + many + "hits\n"},
    };
    for (const auto& [title, list] : cases) {
        const test_support::temp_directory directory;
        some_files(directory.path());
        files(directory.path(), {{"alllist.txt", list}});
        const fs::path ssh = stand_in_ssh(directory.path());
        const run_setup elsewhere = split_elsewhere(600, ssh);
        if (list.find("feed") != std::string::npos) {
            ASSERT_EQ(mkfifo((directory / "feed").c_str(), 0600), 0);
            const auto run = [&](const run_setup& setup) {
                fifo_writer writer(directory / "feed", [] { return std::string("ab fed\n"); });
                return test_support::run_lorvane(directory.path(), setup);
            };
            const run_result one = run(run_setup{});
            ASSERT_NE(one.out.find("ab fed"), std::string::npos) << one.out;
            expect_same(one, run(elsewhere), title);
            continue;
        }
        const terminal_run one = run_at_a_terminal(directory.path(), run_setup{}, false);
        const terminal_run split = run_at_a_terminal(directory.path(), elsewhere, false);
        ASSERT_NE(one.terminal, "") << title;
        EXPECT_EQ(split.terminal, one.terminal) << title;
        EXPECT_EQ(split.result.out, one.result.out) << title;
        EXPECT_EQ(split.result.exit_status, one.result.exit_status) << title;
        // One job a host is still the hosts' run, in one part a host.
        run_setup one_job = elsewhere;
        one_job.arguments = {"-j", "1", "--sshlogin", "elsewhere", "--ssh", ssh.string()};
        fs::remove(directory / "ssh.log");
        expect_same(one.result, test_support::run_lorvane(directory.path(), one_job), title);
        EXPECT_TRUE(fs::exists(directory / "ssh.log")) << title << ": no part went to the host";
    }
}

// What GNU parallel hands back for a part may not be that part: another part's names (as a
// retry has given), or two tries of it in one file. The run then walks the rest itself.
TEST(split_list_hosts, a_part_that_is_not_its_place_in_the_list_is_walked_here) {
    NEED_PARALLEL();
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"another part's names", "head -n 3 alllist.txt | sh -c \"$*\"; exit 0"},
        {"two tries in one file", "sh -c \"$*\" </dev/null"},
    };
    for (const auto& [title, first_call] : cases) {
        const test_support::temp_directory directory;
        some_files(directory.path());
        files(directory.path(), {{"alllist.txt", two_hundred_names() + "gone\n" + "hits\n"}});
        const fs::path ssh = stand_in_ssh(directory.path(), first_call);
        const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
        expect_same(one, test_support::run_lorvane(directory.path(), split_elsewhere(50, ssh)),
                    title);
        EXPECT_TRUE(fs::exists(directory / "first-call")) << title;
    }
}

// From a name that only its turn may open, met in a host's part, the rest is walked with the
// list on the descriptor one run has it on, where one run has read it to.
TEST(split_list_hosts, the_rest_reads_the_list_as_one_run_reads_it) {
    NEED_PARALLEL();
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"match.txt", "pos\n"}, {"alllist.txt", around_the_list(3000)}});
    const fs::path ssh = stand_in_ssh(directory.path());
    const run_result one = test_support::run_lorvane(directory.path(), run_setup{});
    ASSERT_NE(one.out.find("pos:"), std::string::npos);
    expect_same(one, test_support::run_lorvane(directory.path(), split_elsewhere(700, ssh)),
                "parts of 700");
}

struct output_case {
    const char* title;
    bool listed; // the output is a name of the list, in a host's part
    bool append;
};

// The report to a file through hosts, as one run writes it: appended (where sendfile takes no
// O_APPEND output), and refused where the file is listed, which only this machine can tell;
// with a TMPDIR that takes no directory for GNU parallel's files, searched here.
TEST(split_list_hosts, the_output_is_written_and_refused_as_in_one_run) {
    NEED_PARALLEL();
    const std::vector<output_case> cases = {
        {"appended", false, true},
        {"listed", true, false},
        {"listed and appended", true, true},
    };
    for (const output_case& c : cases) {
        const test_support::temp_directory directory;
        some_files(directory.path());
        files(directory.path(),
              {{"alllist.txt", two_hundred_names() + two_hundred_names() +
                                   (c.listed ? "out\n" : "") + two_hundred_names()}});
        const fs::path ssh = stand_in_ssh(directory.path());
        run_setup to_file;
        to_file.target = test_support::output_target::named;
        to_file.output_name = "out";
        to_file.append = c.append;
        files(directory.path(), {{"out", "before\n"}});
        const run_result one = test_support::run_lorvane(directory.path(), to_file);
        files(directory.path(), {{"out", "before\n"}});
        expect_same(one,
                    test_support::run_lorvane(directory.path(), split_elsewhere(300, ssh, to_file)),
                    c.title);
    }
    const test_support::temp_directory directory;
    some_files(directory.path());
    files(directory.path(), {{"alllist.txt", two_hundred_names() + two_hundred_names()}});
    run_setup no_directory = split_elsewhere(300, stand_in_ssh(directory.path()));
    no_directory.environment = {"TMPDIR=" + (directory / "none").string()};
    expect_same(test_support::run_lorvane(directory.path(), run_setup{}),
                test_support::run_lorvane(directory.path(), no_directory), "no TMPDIR");
}

} // namespace
