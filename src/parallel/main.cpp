// lorvane-parallel: one run's report, byte for byte, from parts of the list that workers on
// this machine's cores search at once, or workers on other hosts through GNU parallel; a
// short list is walked by this process alone.
#include "hosts.hpp"
#include "options.hpp"
#include "part_runner.hpp"
#include "remote_part.hpp"
#include "rest_walk.hpp"

#include "lorvane/driver.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace {
namespace calls = runtime::system_calls;

// Below this many names one walk runs: a worker costs a fork and a start. Measured on the
// headers' names, warm, in bench/run's parallel rows (the README's figures).
constexpr std::uint64_t split_from_names = 500;
// Jobs a host, by default: GNU parallel first tries 30 logins at once on a host given more
// than 9, which took 3 s on loopback before any work.
constexpr unsigned jobs_a_host = 8;

bool standard_descriptors_open() {
    struct stat status {};
    return calls::fstat(0, &status) == 0 && calls::fstat(1, &status) == 0 &&
           calls::fstat(2, &status) == 0;
}

// The bytes a name takes on average, where alllist.txt can be split and holds
// split_from_names names or more; else 0. It is looked at before it is opened, so that a
// FIFO's writer is not let through, and it must be a regular file, which each part can be cut
// from.
std::uint64_t long_list() {
    struct stat status {};
    if (calls::stat_path("alllist.txt", &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    runtime::owned_descriptor list(calls::open_for_reading("alllist.txt"));
    if (!list.is_open() || calls::fstat(list.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    std::array<char, 64 << 10> block;
    std::uint64_t names = 0;
    std::uint64_t bytes = 0;
    while (names < split_from_names) {
        const ssize_t got = calls::read(list.get(), block.data(), block.size());
        if (got <= 0) {
            return 0;
        }
        names += static_cast<std::uint64_t>(std::count(block.data(), block.data() + got, '\n'));
        bytes += static_cast<std::uint64_t>(got);
    }
    return std::max<std::uint64_t>(1, bytes / names);
}

// name_bytes: what a name takes on average.
int run_split(const parallel::options& given, unsigned jobs, std::uint64_t name_bytes) {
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
    const std::uint64_t list_bytes = list.input().bytes_left();
    const parallel::run_plan plan = parallel::plan_parts(
        list_bytes, name_bytes, jobs, static_cast<std::uint64_t>(given.part_names));
    if (!given.hosts.empty()) {
        runtime::close(list);
        if (const std::optional<int> status =
                parallel::run_on_hosts(given, pattern, list_bytes, plan)) {
            return *status;
        }
        try {
            runtime::open(list, "alllist.txt");
        } catch (...) {
            return lorvane::run_program();
        }
    }
    parallel::run_end end;
    {
        // The runner and the list's descriptor are gone before the rest is walked.
        parallel::part_runner runner(pattern, std::move(list), plan);
        end = runner.run();
    }
    return parallel::end_run(end, pattern);
}

} // namespace

int main(int argc, char** argv) {
    // Past a file-size limit, a write then fails with EFBIG and the run says so.
    std::signal(SIGXFSZ, SIG_IGN);
    const parallel::options given = parallel::parse(argc, argv);
    if (!given.part_of.empty()) {
        const std::optional<std::string> pattern = given.part_of == "-"
                                                       ? std::optional<std::string>("")
                                                       : parallel::from_hex(given.part_of);
        if (!pattern) {
            runtime::put_program_diagnostic("lorvane-parallel", "--part takes a search string "
                                                                "in hexadecimal");
            return 2;
        }
        return parallel::work_on_remote_part(*pattern, given.sequence, given.output_inode);
    }
    const unsigned jobs = given.jobs > 0        ? static_cast<unsigned>(given.jobs)
                          : given.hosts.empty() ? parallel::cores()
                                                : std::min(parallel::cores(), jobs_a_host);
    // One job here, and no parts or hosts asked for: one run.
    const std::uint64_t name_bytes = given.part_names != 0              ? 1
                                     : jobs > 1 || !given.hosts.empty() ? long_list()
                                                                        : 0;
    if (!standard_descriptors_open() || name_bytes == 0) {
        return lorvane::run_program();
    }
    return run_split(given, jobs, name_bytes);
}
