// Parts on other hosts: the splitter found beside this program, or where the package
// installs it, and run with lorvane's absolute path.
#include "hosts.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace parallel {
namespace {

const char* const program = "lorvane-parallel";

bool executable(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// name in the directory of this program, where it is there.
std::string beside_this(const char* name) {
    std::string self(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= self.size()) {
        return "";
    }
    self.resize(static_cast<std::size_t>(length));
    const std::string path = self.substr(0, self.rfind('/') + 1) + name;
    return executable(path) ? path : "";
}

std::string on_path(const char* name) {
    const char* path = std::getenv("PATH");
    for (std::string directories = path ? path : "";;) {
        const std::size_t colon = directories.find(':');
        const std::string directory = directories.substr(0, colon);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (executable(candidate)) {
            return candidate;
        }
        if (colon == std::string::npos) {
            return "";
        }
        directories.erase(0, colon + 1);
    }
}

[[noreturn]] void run(const std::string& path, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), std::strerror(errno));
    std::exit(1);
}

} // namespace

int run_on_hosts(const options& given, unsigned cores) {
    std::string lorvane = beside_this("lorvane");
    if (lorvane.empty()) {
        lorvane = on_path("lorvane");
        // Jobs run it from other directories.
        if (!lorvane.empty() && lorvane.front() != '/') {
            char* absolute = realpath(lorvane.c_str(), nullptr);
            lorvane = absolute ? absolute : "";
            std::free(absolute);
        }
    }
    if (lorvane.empty()) {
        std::fprintf(stderr, "%s: lorvane is neither beside it nor on PATH\n", program);
        return 1;
    }
    std::string split = beside_this("lorvane-parallel-split"); // in the build tree
    if (split.empty()) {
        split = beside_this(LORVANE_SPLIT_FROM_FRONT); // installed
    }
    if (split.empty()) {
        std::fprintf(stderr, "%s: %s is not installed beside it\n", program,
                     LORVANE_SPLIT_FROM_FRONT);
        return 1;
    }
    const std::string jobs = given.jobs > 0 ? std::to_string(given.jobs) : "";
    const std::string part_names = given.part_names > 0 ? std::to_string(given.part_names) : "";
    std::vector<std::string> arguments = {split, lorvane,    std::to_string(cores),
                                          jobs,  part_names, given.ssh};
    arguments.insert(arguments.end(), given.hosts.begin(), given.hosts.end());
    run(split, arguments);
}

} // namespace parallel
