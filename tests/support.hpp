#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with its contents.
class temp_directory {
  public:
    temp_directory();
    ~temp_directory();
    temp_directory(const temp_directory&) = delete;
    temp_directory& operator=(const temp_directory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);

// Files by name; a name ending in '/' is a directory.
using file_list = std::vector<std::pair<std::string, std::string>>;
void make_files(const std::filesystem::path& directory, const file_list& files);

// The complete run of the README: its files and its report.
const file_list& complete_run();
const std::string& complete_report();

// A test's name made of a case's title: letters and digits kept, the rest '_'.
std::string test_name(std::string_view title);
std::string read_file(const std::filesystem::path& path);

// Where the program's standard output goes: captured goes to a file of the test's own; named
// to a file of the directory, as a shell's > or >> would put it; pipe to a pipe read once the
// program has ended, so it holds at most a pipe's capacity.
enum class output_target { captured, named, pipe, dev_null, dev_full, closed };

// How the program is started, and the limits it runs under; 0 sets no limit.
struct run_setup {
    output_target target = output_target::captured;
    std::string output_name;            // named: the file, relative to the directory
    bool append = false;                // named: opened for appending, as by >>
    bool errors_to_output = false;      // standard error goes where standard output goes (2>&1)
    std::vector<int> closed;            // standard descriptors closed before the program starts
    int open_files = 0;                 // descriptors
    int inherited = 0;                  // descriptors the program finds open on /dev/null at start
    std::size_t address_space = 0;      // bytes of virtual memory
    std::size_t file_size = 0;          // bytes of any file written; past it a write fails (EFBIG)
    unsigned seconds = 0;               // wall time; past it SIGALRM ends the run
    std::string preload;                // a shared library loaded before the program's own
    std::string traced;                 // system calls that strace records, as its -e trace= takes
    std::string program;                // what runs, where not the built lorvane
    std::vector<std::string> arguments; // the program's arguments
    std::vector<std::string> environment; // NAME=value, set for the program
    int out_descriptor = -1;              // standard output goes there, where not -1 (a terminal)
    int err_descriptor = -1;              // standard error goes there, where not -1
};

struct run_result {
    std::string out;   // standard output, unless it went to a device or was closed
    std::string err;   // standard error, unless it went to the output
    int exit_status;   // -1 when the program did not exit normally
    int signal;        // the signal that ended it, or 0
    long peak_kib;     // the program's peak resident memory
    std::string trace; // what strace recorded, when calls were traced
};

// Runs the built program in directory with no arguments, with at most open_files descriptors
// when that is not 0.
run_result run_lorvane(const std::filesystem::path& directory,
                       output_target target = output_target::captured, int open_files = 0);
run_result run_lorvane(const std::filesystem::path& directory, const run_setup& setup);

} // namespace test_support
