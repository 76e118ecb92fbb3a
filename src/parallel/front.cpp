// lorvane-parallel: the report of one lorvane run, written by one lorvane for a short list and
// otherwise by lorvane-parallel-split, which searches the list's parts through GNU parallel
// and joins their reports. This front exists for its start: a short list costs an exec more
// than lorvane alone, where a Perl start would cost 20 ms.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Below this many names one lorvane runs: GNU parallel takes 100 ms to start. The headers'
// names, warm: 20,000 took 151 ms in one lorvane, 168 ms on 8 jobs and 194 ms on 15; 40,000
// took 282 ms, 190 ms and 211 ms (bench/run's parallel rows use the same corpus).
constexpr long split_from_names = 30'000;

const char* const program = "lorvane-parallel";

// The largest count -j and --part-names take: a part of each job is planned up front.
constexpr long most_counted = 1'000'000;

struct options {
    std::string jobs;       // a count, or empty: one a core
    std::string part_names; // a count, or empty: parts of the list's bytes
    std::string ssh;        // the command that reaches other hosts, or empty
    std::vector<std::string> hosts;
};

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: %s [-j N] [-S HOST]... [--ssh COMMAND] [--part-names N]\n"
                 "Writes lorvane's report for match.txt and alllist.txt in the working "
                 "directory, the list\n"
                 "split into parts that GNU parallel searches at once.\n"
                 "  -j, --jobs N        parts searched at once (default: one per core; with -S,\n"
                 "                      GNU parallel's choice on each host)\n"
                 "  -S, --sshlogin HOST search parts on HOST as well, over ssh (GNU parallel's "
                 "--sshlogin);\n"
                 "                      hosts must see the same paths\n"
                 "      --ssh COMMAND   the command that reaches the hosts (GNU parallel's "
                 "--ssh)\n"
                 "      --part-names N  names in a part (default: the list shared out two parts "
                 "a job);\n"
                 "                      splits even a short list\n"
                 "  -h, --help          this text\n",
                 program);
}

[[noreturn]] void fail_usage(const char* why) {
    std::fprintf(stderr, "%s: %s\n", program, why);
    usage(stderr);
    std::exit(2);
}

// A count of 1 or more, as given; else the run ends with status 2.
std::string count(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > most_counted) {
        fail_usage("-j and --part-names take a count from 1 to 1000000");
    }
    return std::to_string(value);
}

options parse(int argc, char** argv) {
    enum { ssh_option = 1000, part_names_option };
    const option known[] = {{"jobs", required_argument, nullptr, 'j'},
                            {"sshlogin", required_argument, nullptr, 'S'},
                            {"ssh", required_argument, nullptr, ssh_option},
                            {"part-names", required_argument, nullptr, part_names_option},
                            {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};
    options given;
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, "+j:S:h", known, nullptr)) != -1;) {
        switch (option) {
        case 'j':
            given.jobs = count(optarg);
            break;
        case 'S':
            given.hosts.emplace_back(optarg);
            break;
        case ssh_option:
            given.ssh = optarg;
            break;
        case part_names_option:
            given.part_names = count(optarg);
            break;
        case 'h':
            usage(stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        default:
            fail_usage(optopt != 0
                           ? "an unknown option, or one without its value"
                           : ("an unknown option: " + std::string(argv[optind - 1])).c_str());
        }
    }
    if (optind < argc) {
        fail_usage("no operands are taken: it reads match.txt and alllist.txt");
    }
    return given;
}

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

long cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// True where alllist.txt holds fewer names than split_from_names, or is no regular file that
// can be read: lorvane then says why.
bool short_list() {
    // Looked at before it is opened: a FIFO's writer would be let through, a device acted on.
    struct stat status {};
    if (stat("alllist.txt", &status) != 0 || !S_ISREG(status.st_mode)) {
        return true;
    }
    const int list = open("alllist.txt", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (list < 0 || fstat(list, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (list >= 0) {
            close(list);
        }
        return true;
    }
    char block[65536];
    long names = 0;
    ssize_t got = 0;
    while (names < split_from_names && (got = read(list, block, sizeof block)) > 0) {
        for (const char* at = block; (at = static_cast<const char*>(std::memchr(
                                          at, '\n', static_cast<std::size_t>(block + got - at))));
             ++at) {
            ++names;
        }
    }
    close(list);
    return got < 0 || names < split_from_names;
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

int main(int argc, char** argv) {
    const options given = parse(argc, argv);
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
    const std::string jobs =
        !given.jobs.empty() || !given.hosts.empty() ? given.jobs : std::to_string(cores());
    // A closed standard descriptor: lorvane holds its place in its own way.
    const bool descriptor_closed =
        fcntl(0, F_GETFD) < 0 || fcntl(1, F_GETFD) < 0 || fcntl(2, F_GETFD) < 0;
    if (descriptor_closed ||
        (given.part_names.empty() && (short_list() || (given.hosts.empty() && jobs == "1")))) {
        run(lorvane, {"lorvane"});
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
    std::vector<std::string> arguments = {split, lorvane,          std::to_string(cores()),
                                          jobs,  given.part_names, given.ssh};
    arguments.insert(arguments.end(), given.hosts.begin(), given.hosts.end());
    run(split, arguments);
}
