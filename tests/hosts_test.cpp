// lorvane-parallel over real hosts: sshd started here on loopback addresses with keys made for
// the test, GNU parallel between them; the report is one run's, a host down or without the
// program included.
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_support::run_result;
using test_support::run_setup;

// The command goes through the shell, so builtins such as command -v and chains with && work. Only
// exit status 0 counts as true, and output is dropped.
bool runs(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// An sshd of the test's own on 127.0.0.2 and 127.0.0.3; on 127.0.0.4 every command fails as
// on a host without the program (status 127). Skipped without sshd, ssh or GNU parallel.
class real_hosts : public testing::Test {
  protected:
    void SetUp() override {
        // CI installs both and runs as root: there a missing one fails.
        const bool ci = std::getenv("CI") != nullptr;
        // The assertion comes before the skip and returns from SetUp when it fails, so with CI set
        // a missing program is a failure and never a skip.
        if (!fs::exists("/usr/sbin/sshd") || !runs("command -v ssh-keygen")) {
            ASSERT_FALSE(ci) << "sshd is not installed";
            GTEST_SKIP() << "sshd is not installed (apt-get install openssh-server)";
        }
        if (!runs("command -v parallel")) {
            ASSERT_FALSE(ci) << "GNU parallel is not installed";
            GTEST_SKIP() << "GNU parallel is not installed (apt-get install parallel)";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "an sshd of the test's own needs root";
        }
        const fs::path keys = directory_ / "keys";
        fs::create_directory(keys);
        // Both keys have an empty passphrase because nothing can answer a prompt: host identifies
        // the sshd, user logs in to it.
        ASSERT_TRUE(runs("ssh-keygen -q -t ed25519 -N '' -f " + (keys / "host").string() +
                         " && ssh-keygen -q -t ed25519 -N '' -f " + (keys / "user").string()));
        fs::copy_file(keys / "user.pub", keys / "authorized");
        // Ports run from 20000 to 39999, by process id, so that test processes running at once
        // seldom meet: id 45678 gives 25678.
        port_ = 20000 + static_cast<int>(getpid() % 20000);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before sshd reads it. The Match block has to stay last, since it covers every line after
        // it.
        std::ofstream(keys / "sshd_config")
            << "Port " << port_ << "\nListenAddress 127.0.0.2\nListenAddress 127.0.0.3\n"
            << "ListenAddress 127.0.0.4\nHostKey " << (keys / "host").string()
            << "\nAuthorizedKeysFile " << (keys / "authorized").string() << "\nPidFile "
            << (keys / "pid").string() << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
            << "PermitRootLogin prohibit-password\nMaxStartups 100\nMaxSessions 100\n"
            << "Match LocalAddress 127.0.0.4\n    ForceCommand exit 127\n";
        fs::create_directories("/run/sshd");
        // With -D sshd stays in the foreground, so sshd_ is the id of the daemon itself, which
        // TearDown signals. If execl fails, _exit ends the child without running the test
        // program's exit handlers.
        sshd_ = fork();
        if (sshd_ == 0) {
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f",
                  (keys / "sshd_config").c_str(), nullptr);
            _exit(127);
        }
        // No option may leave ssh asking a question. LogLevel=ERROR also keeps its notice about a
        // newly added host out of the error output, which expect_one_run compares byte for byte.
        ssh_ = "ssh -i " + (keys / "user").string() + " -p " + std::to_string(port_) +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
               " -o LogLevel=ERROR -o ConnectTimeout=5";
        for (int wait = 0; wait < 100 && !runs(ssh_ + " 127.0.0.2 true"); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(runs(ssh_ + " 127.0.0.2 true")) << "sshd did not start";
        make_files();
    }
    void TearDown() override {
        // TearDown runs after a skip or a failed SetUp too, when sshd_ may still be -1, and kill
        // with -1 would signal every process this one may signal.
        if (sshd_ > 0) {
            kill(sshd_, SIGTERM);
            waitpid(sshd_, nullptr, 0);
        }
    }

    // Names of every form, hits and none, and a missing name near the end.
    void make_files() {
        test_support::make_files(work_, {{"match.txt", "ab\n"},
                                         {"hits", "xab\nyy\nab ab\n"},
                                         {"none", "nothing\n"},
                                         {"two words", "ab\n"},
                                         {"sub/", ""},
                                         {"sub/deep", "1\n2ab\n"}});
        std::string list;
        for (int name = 0; name < 3000; ++name) {
            list += name % 3 == 0 ? "hits\n" : name % 3 == 1 ? "sub/deep\n" : "two words\n";
        }
        // The list has 3003 names, well above the 400 given to --part-names. No file called gone
        // is made, and the hits after it shows whether the report goes on past a missing name.
        test_support::write_file(work_ / "alllist.txt", list + "none\ngone\nhits\n");
    }

    run_result run_on(std::vector<std::string> hosts) {
        run_setup setup;
        setup.program = LORVANE_PARALLEL_BINARY;
        setup.arguments = {"--ssh", ssh_, "--part-names", "400", "-j", "2"};
        for (const std::string& host : hosts) {
            setup.arguments.insert(setup.arguments.end(), {"-S", host});
        }
        setup.seconds = 120;
        return test_support::run_lorvane(work_, setup);
    }

    void expect_one_run(const run_result& split, const std::string& what) {
        const run_result one = test_support::run_lorvane(work_, run_setup{});
        EXPECT_EQ(split.out, one.out) << what;
        EXPECT_EQ(split.err, one.err) << what;
        EXPECT_EQ(split.exit_status, one.exit_status) << what;
    }

    // directory_ must stay declared before work_, whose initializer uses it. The space in "work
    // dir" tests quoting on the way to the hosts.
    test_support::temp_directory directory_;
    fs::path work_ = [this] {
        fs::create_directory(directory_ / "work dir");
        return directory_ / "work dir";
    }();
    pid_t sshd_ = -1;
    int port_ = 0;
    std::string ssh_;
};

TEST_F(real_hosts, two_hosts_write_one_runs_report) {
    expect_one_run(run_on({"127.0.0.2", "127.0.0.3"}), "two hosts");
}

TEST_F(real_hosts, a_host_down_or_without_the_program_is_left_to_the_others) {
    expect_one_run(run_on({"127.0.0.2", "127.0.0.9"}), "a host that refuses");
    expect_one_run(run_on({"127.0.0.4", "127.0.0.3"}), "a host without lorvane-parallel");
}

TEST_F(real_hosts, no_host_left_ends_the_run_with_the_host_and_why) {
    const run_result refused = run_on({"127.0.0.9"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("host 127.0.0.9"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Connection refused"), std::string::npos) << refused.err;
    const run_result without = run_on({"127.0.0.4"});
    EXPECT_EQ(without.exit_status, 1);
    EXPECT_NE(without.err.find("host 127.0.0.4, exit status 127"), std::string::npos)
        << without.err;
    // The first line feed must be the last byte: "a\n" gives 1 and 1, "a\nb\n" gives 1 and 3.
    EXPECT_EQ(without.err.find('\n'), without.err.size() - 1) << "one line: " << without.err;
}

} // namespace
