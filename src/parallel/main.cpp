// lorvane-parallel: one run's report, byte for byte, from parts of the list that workers on
// this machine's cores search at once; a short list is walked by this process alone, and
// parts on other hosts go through GNU parallel.
#include "hosts.hpp"
#include "options.hpp"
#include "part_runner.hpp"

#include "lorvane/driver.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <sys/stat.h>

namespace {
namespace calls = runtime::system_calls;

// Below this many names one walk runs: workers cost a fork and a start each. Measured on the
// headers' names, warm (bench/run's parallel rows): see split_from_names in the README.
constexpr std::uint64_t split_from_names = 2'000;
// A part holds at most this much of the list, so that the parts of a long list stay many and
// a worker's names stay in the page cache.
constexpr std::size_t most_part_bytes = std::size_t{4} << 20;
// and at least this much: a part's fork and start cost what a few hundred names cost.
constexpr std::size_t fewest_part_bytes = std::size_t{8} << 10;
// Parts a job, by default: later parts even out what the first ones' files cost.
constexpr std::size_t parts_a_job = 4;
// Held reports of later parts take at most this much memory, then go to TMPDIR.
constexpr std::size_t held_memory = std::size_t{32} << 20;

unsigned cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                       : 1;
}

bool standard_descriptors_open() {
    struct stat status {};
    return calls::fstat(0, &status) == 0 && calls::fstat(1, &status) == 0 &&
           calls::fstat(2, &status) == 0;
}

// The list, where it can be split: a regular file, looked at before it is opened, so that a
// FIFO's writer is not let through.
bool list_splits() {
    struct stat status {};
    return calls::look("alllist.txt", &status) == 0 && S_ISREG(status.st_mode);
}

std::string temporary_directory() {
    const char* directory = std::getenv("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

int run_local(const parallel::options& given) {
    const unsigned jobs = given.jobs > 0 ? static_cast<unsigned>(given.jobs) : cores();
    if (!standard_descriptors_open() || !list_splits() ||
        (jobs == 1 && given.part_names == 0)) {
        return lorvane::run_program();
    }
    runtime::unbounded_string pattern;
    runtime::file_handle list;
    try {
        pattern = lorvane::read_search_string();
        runtime::open(list, "alllist.txt");
    } catch (...) {
        return lorvane::run_program(); // which says why as one run does
    }
    if (!list.input().seekable()) {
        runtime::close(list);
        return lorvane::run_program();
    }
    parallel::run_plan plan;
    plan.jobs = jobs;
    plan.size.names = static_cast<std::uint64_t>(given.part_names);
    plan.size.bytes = std::clamp(list.input().bytes_left() / (jobs * parts_a_job),
                                 std::uint64_t{fewest_part_bytes}, std::uint64_t{most_part_bytes});
    plan.temporary = temporary_directory();
    plan.memory = held_memory;
    plan.fewest = given.part_names != 0 ? 0 : split_from_names;
    return parallel::part_runner(pattern, std::move(list), plan).run();
}

} // namespace

int main(int argc, char** argv) {
    // Past a file-size limit, a write then fails with EFBIG and the run says so.
    std::signal(SIGXFSZ, SIG_IGN);
    const parallel::options given = parallel::parse(argc, argv);
    if (!given.hosts.empty()) {
        return parallel::run_on_hosts(given, cores());
    }
    return run_local(given);
}
