// lorvane-parallel's options: what it is told on its command line, checked.
#include "options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>

namespace parallel {
namespace {

const char* const program = "lorvane-parallel";

// The largest count -j and --part-names take.
constexpr long most_counted = 1'000'000;

// The stream is the caller's choice: --help prints to standard output, a usage error to standard
// error. The part options that a run over hosts passes to its workers are not listed.
void usage(FILE* to) {
    std::fprintf(to,
                 "usage: %s [-j N] [-S HOST]... [--ssh COMMAND] [--part-names N]\n"
                 "Writes lorvane's report for match.txt and alllist.txt in the working "
                 "directory, the list\n"
                 "split into parts that workers search at once.\n"
                 "  -j, --jobs N        parts searched at once (default: one per core)\n"
                 "  -S, --sshlogin HOST search parts on HOST, over ssh, through GNU "
                 "parallel;\n"
                 "                      hosts must see the same paths\n"
                 "      --ssh COMMAND   the command that reaches the hosts (GNU parallel's "
                 "--ssh)\n"
                 "      --part-names N  names in a part (default: the list shared out four "
                 "parts a job);\n"
                 "                      splits even a short list\n"
                 "  -h, --help          this text\n",
                 program);
}

// Never returns, so count and the default case of parse need no path after calling it.
[[noreturn]] void fail_usage(const char* why) {
    std::fprintf(stderr, "%s: %s\n", program, why);
    usage(stderr);
    std::exit(2);
}

// A count of 1 or more; else the run ends with status 2.
long count(const char* text) {
    char* end = nullptr;
    // strtol reports a value out of range only through errno and leaves an older error there, so
    // it is cleared first.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // end tells how much was read: "" leaves it at text, "12x" at the x, and both are refused, as
    // are 0 and 1000001.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > most_counted) {
        fail_usage("-j and --part-names take a count from 1 to 1000000");
    }
    return value;
}

} // namespace

options parse(int argc, char** argv) {
    // Long options without a short letter get values from 1000 up, past any character, so none can
    // equal 'j', 'S' or 'h'.
    enum { ssh_option = 1000, part_names_option, part_option, sequence_option, output_option };
    const option known[] = {{"jobs", required_argument, nullptr, 'j'},
                            {"sshlogin", required_argument, nullptr, 'S'},
                            {"ssh", required_argument, nullptr, ssh_option},
                            {"part-names", required_argument, nullptr, part_names_option},
                            {"help", no_argument, nullptr, 'h'},
                            {"part", required_argument, nullptr, part_option},
                            {"sequence", required_argument, nullptr, sequence_option},
                            {"output-inode", required_argument, nullptr, output_option},
                            {nullptr, 0, nullptr, 0}};
    options given;
    // getopt_long prints no message of its own; fail_usage writes the only one.
    opterr = 0;
    // The leading + stops the scan at the first operand, which leaves optind below argc for the
    // check after the loop.
    for (int option; (option = getopt_long(argc, argv, "+j:S:h", known, nullptr)) != -1;) {
        switch (option) {
        case 'j':
            given.jobs = count(optarg);
            break;
        case 'S':
            // Each -S adds a host, while a repeated -j or --ssh replaces the earlier value.
            given.hosts.emplace_back(optarg);
            break;
        case ssh_option:
            given.ssh = optarg;
            break;
        case part_names_option:
            given.part_names = count(optarg);
            break;
        case part_option:
            given.part_of = optarg;
            break;
        case output_option:
            given.output_inode = std::strtoul(optarg, nullptr, 10);
            break;
        case sequence_option:
            given.sequence = static_cast<unsigned long>(std::strtoul(optarg, nullptr, 10));
            break;
        case 'h':
            usage(stdout);
            // The flush comes before the exit status is chosen, so help that could not be written
            // ends with 1.
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        default:
            // optopt is 0 for an unknown long option, which has no letter to name; optind is
            // already past it, so the word itself is at optind - 1.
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

} // namespace parallel
