#include "support.hpp"

#include <cctype>
#include <cerrno>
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
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_directory::~temp_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void make_files(const std::filesystem::path& directory, const file_list& files) {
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
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

run_result run_lorvane(const std::filesystem::path& directory, output_target target,
                       int open_files) {
    const auto out_path = directory / ".stdout";
    const auto err_path = directory / ".stderr";
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = -1;
        if (target == output_target::captured) {
            out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (target == output_target::dev_full) {
            out = ::open("/dev/full", O_WRONLY);
        }
        if (err < 0 || chdir(directory.c_str()) != 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        if (out >= 0) {
            dup2(out, 1);
        } else {
            ::close(1);
        }
        const int null_input = ::open("/dev/null", O_RDONLY);
        dup2(null_input, 0);
        const rlimit limit{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
        if (open_files > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(127);
        }
        execl(LORVANE_BINARY, "lorvane", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run_result result;
    result.out = target == output_target::captured ? read_file(out_path) : "";
    result.err = read_file(err_path);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

} // namespace test_support
