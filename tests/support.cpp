/*
 * Makes the files a test needs, runs the program in a child process and gathers what it did. The
 * child turns a run_setup into descriptors, limits and environment and then executes the program,
 * while the parent waits, reads the output back and removes its scratch files. A checked set-up
 * step that fails in the child shows as exit status 127; a failed pipe or fork in the parent
 * throws. The scratch files have fixed names, so runs in one directory must not overlap.
 */
#include "support.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

temp_directory::temp_directory() {
    // mkdtemp writes the name it chose over the X's, so the string must be writable and afterwards
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_directory::~temp_directory() {
    // With an error code to fill, a failed removal is not thrown out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed too, so this one check covers opening and writing.
    // Left to the destructor, a late write error would go unseen.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void make_files(const std::filesystem::path& directory, const file_list& files) {
    // Entries are made in list order, so a directory must come before the files inside it.
    for (const auto& [name, bytes] : files) {
        if (name.ends_with('/')) {
            std::filesystem::create_directory(directory / name);
        } else {
            write_file(directory / name, bytes);
        }
    }
}

const file_list& complete_run() {
    static const file_list files = {
        {"match.txt", "draft\nbolt\n"},
        {"alllist.txt", "parts.txt\nempty.txt\nnotes.txt\n"},
        {"parts.txt", "washer\nbolt M6\nnut\nhex bolt, bolt cutter\nBolt\n"},
        {"empty.txt", ""},
        {"notes.txt", "no hits here\n"},
    };
    return files;
}

const std::string& complete_report() {
    static const std::string report = "\nIn parts.txt\n"
                                      "          2:bolt M6\n"
                                      "          4:hex bolt, bolt cutter\n"
                                      "In empty.txt\n"
                                      "In notes.txt\n";
    return report;
}

std::string test_name(std::string_view title) {
    std::string name;
    for (const char c : title) {
        // The cast is needed because isalnum is undefined for negative char values. For example,
        // "line's start" becomes line_s_start.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

namespace {

int output_descriptor(const run_setup& setup, const std::filesystem::path& captured, int pipe_end) {
    switch (setup.target) {
    case output_target::captured:
        return ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    case output_target::named:
        return ::open(setup.output_name.c_str(),
                      O_WRONLY | O_CREAT | (setup.append ? O_APPEND : O_TRUNC), 0644);
    case output_target::pipe:
        return pipe_end;
    case output_target::dev_null:
        return ::open("/dev/null", O_WRONLY);
    case output_target::dev_full:
        return ::open("/dev/full", O_WRONLY);
    case output_target::closed:
        break;
    }
    return -1;
}

// In the child: descriptor becomes target, or the child exits.
void place(int descriptor, int target) {
    if (descriptor < 0 || dup2(descriptor, target) < 0) {
        _exit(127);
    }
}

void limit(int resource, std::size_t value) {
    // Soft and hard limits are set alike, so an unprivileged program cannot raise its own again.
    const rlimit both{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (value > 0 && setrlimit(resource, &both) != 0) {
        _exit(127);
    }
}

[[noreturn]] void start_program(const std::filesystem::path& directory, const run_setup& setup,
                                const std::filesystem::path& out_path,
                                const std::filesystem::path& err_path, const int pipe_ends[2]) {
    // From here the child leaves by exec or _exit and never returns into the test. _exit also
    // avoids writing out the test's buffered output a second time.
    if (chdir(directory.c_str()) != 0) {
        _exit(127);
    }
    const int input = ::open("/dev/null", O_RDONLY);
    const int out = setup.out_descriptor >= 0 ? setup.out_descriptor
                                              : output_descriptor(setup, out_path, pipe_ends[1]);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    place(input, 0);
    if (setup.target == output_target::closed) {
        ::close(1);
    } else {
        place(out, 1);
    }
    // Must follow the placing of descriptor 1, which errors_to_output copies. An err_descriptor
    // takes precedence over it.
    place(setup.err_descriptor >= 0 ? setup.err_descriptor : setup.errors_to_output ? 1 : err, 2);
    // Nothing else the test process holds: descriptor limits then count the program's own.
    if (close_range(3, ~0U, 0) != 0) {
        _exit(127);
    }
    for (const int descriptor : setup.closed) {
        ::close(descriptor);
    }
    // open takes the lowest free number, so these first fill any standard descriptors closed
    // above. They come before the descriptor limit, which could refuse them.
    for (int count = 0; count < setup.inherited; ++count) {
        if (::open("/dev/null", O_RDONLY) < 0) {
            _exit(127);
        }
    }
    limit(RLIMIT_NOFILE, static_cast<std::size_t>(setup.open_files));
    limit(RLIMIT_AS, setup.address_space);
    limit(RLIMIT_FSIZE, setup.file_size);
    // An ignored signal stays ignored across exec: the program must ignore SIGXFSZ itself.
    signal(SIGXFSZ, SIG_DFL);
    if (!setup.preload.empty()) {
        setenv("LD_PRELOAD", setup.preload.c_str(), 1);
        // A sanitized program wants its runtime first; the shim replaces one call only.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    }
    // A pending alarm survives exec, and alarm(0) sets none, so the default leaves the time
    // unlimited.
    alarm(setup.seconds);
    if (!setup.traced.empty()) {
        // LeakSanitizer cannot run under ptrace; the other sanitizers can.
        const char* sanitizer = getenv("ASAN_OPTIONS");
        // Adds to options already set: after a preload the result is
        // verify_asan_link_order=0:detect_leaks=0.
        const std::string options = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        const std::string calls = "trace=" + setup.traced;
        const std::string trace = (directory / ".trace").string();
        execlp("strace", "strace", "-f", "-qq", "-o", trace.c_str(), "-e", calls.c_str(),
               LORVANE_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    for (const std::string& variable : setup.environment) {
        // putenv keeps the pointer itself, so the strings must last until exec; they belong to
        // setup, and the loop takes them by reference.
        putenv(const_cast<char*>(variable.c_str()));
    }
    if (!setup.program.empty()) {
        std::vector<char*> argv{const_cast<char*>(setup.program.c_str())};
        for (const std::string& argument : setup.arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(setup.program.c_str(), argv.data());
        _exit(127);
    }
    execl(LORVANE_BINARY, "lorvane", static_cast<char*>(nullptr));
    _exit(127);
}

} // namespace

run_result run_lorvane(const std::filesystem::path& directory, output_target target,
                       int open_files) {
    run_setup setup;
    setup.target = target;
    setup.open_files = open_files;
    return run_lorvane(directory, setup);
}

run_result run_lorvane(const std::filesystem::path& directory, const run_setup& setup) {
    const auto out_path = directory / ".stdout";
    const auto err_path = directory / ".stderr";
    int pipe_ends[2] = {-1, -1};
    // Close-on-exec keeps the original ends out of the program; the copy that dup2 makes on
    // descriptor 1 lacks that flag.
    if (setup.target == output_target::pipe && pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        start_program(directory, setup, out_path, err_path, pipe_ends);
    }
    int status = 0;
    rusage usage{};
    // wait4 also gives this child's own usage, where RUSAGE_CHILDREN would mix in earlier runs. A
    // signal that interrupts the wait only repeats it.
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run_result result;
    if (setup.target == output_target::pipe) {
        ::close(pipe_ends[1]);
        char block[4096];
        // read returns 0 only when no write end is left open, hence the parent closes its own
        // first.
        for (ssize_t got; (got = ::read(pipe_ends[0], block, sizeof block)) > 0;) {
            result.out.append(block, static_cast<std::size_t>(got));
        }
        ::close(pipe_ends[0]);
    } else if (setup.target == output_target::captured) {
        result.out = read_file(out_path);
    } else if (setup.target == output_target::named) {
        result.out = read_file(directory / setup.output_name);
    }
    result.err = read_file(err_path);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.peak_kib = usage.ru_maxrss;
    if (!setup.traced.empty()) {
        result.trace = read_file(directory / ".trace");
        std::filesystem::remove(directory / ".trace");
    }
    // Removing a file that was not made is no error, so this also serves the targets that leave no
    // captured output.
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

} // namespace test_support
