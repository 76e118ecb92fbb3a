// A worker's process: its descriptors, its walk, its end record, and its line at its turn.
#include "worker.hpp"

#include "cold_files.hpp"
#include "part_trailer.hpp"

#include "lorvane/driver.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h> // _exit

namespace parallel {
namespace {
namespace calls = runtime::system_calls;

// Every descriptor but the standard ones and keep is closed: another part's pipe held here
// would keep it from ending.
void close_all_but(std::array<int, 3> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned first = 3;
    for (const int descriptor : keep) {
        if (descriptor >= static_cast<int>(first)) {
            if (descriptor > static_cast<int>(first)) {
                calls::close_between(first, static_cast<unsigned>(descriptor) - 1);
            }
            first = static_cast<unsigned>(descriptor) + 1;
        }
    }
    calls::close_between(first, ~0U);
}

bool send_all(int channel, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = calls::write(channel, bytes.data(), bytes.size());
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool send_record(int channel, const end_record& record) {
    return send_all(channel, {reinterpret_cast<const char*>(&record), sizeof record});
}

// What the worker would say on standard error, sent as a trailer's words.
void send_words(int channel, const std::optional<runtime::name_error>& missing,
                const std::string& words, const std::string& also) {
    part_trailer said;
    if (missing) {
        note_missing(said, *missing);
    } else {
        said.first = words;
        said.second = also;
    }
    send_all(channel, format_trailer(said));
}

// The part walked as one run walks it, the report ended as one run ends it, then the record;
// a line for standard error waits until the run says that the part's turn has come.
[[noreturn]] void work(const part_job& job) {
    if (job.report >= 0) {
        calls::duplicate_to(job.report, 1);
        calls::close(job.report);
        runtime::current_output().output().stand_for(job.output);
    }
    ask_for_cold_files(job.names);
    runtime::file_handle names =
        runtime::attach(job.names, runtime::file_mode::in_file, "alllist.txt");
    end_record record;
    std::optional<runtime::name_error> missing;
    std::string words;
    try {
        lorvane::block_scanner scanner(*job.pattern, search::best_kernels());
        lorvane::walk_position at;
        try {
            // A part whose report is the output's own is at its turn.
            const bool stopped = lorvane::walk_names(scanner, names, job.lines_before,
                                                     job.report < 0 && !job.for_host
                                                         ? lorvane::opening::at_turn_elsewhere
                                                         : lorvane::opening::ahead,
                                                     at);
            record.kind = stopped ? part_end::at_turn : part_end::complete;
        } catch (const runtime::name_error& failure) {
            runtime::put_line("File(s) missing");
            missing = failure;
            record.kind = part_end::missing;
        }
        record.line = at.line;
    } catch (...) {
        words = lorvane::failure_words();
        record.kind = part_end::failed;
    }
    std::string also = lorvane::close_report();
    if (!also.empty() && record.kind != part_end::failed) {
        record.kind = part_end::failed;
        words = std::exchange(also, {});
    }
    record.speaks = record.kind == part_end::failed ||
                    (record.kind == part_end::missing &&
                     (job.for_host || runtime::standard_error_is_terminal()));
    char turn = 0;
    if (send_record(job.channel, record) && record.speaks &&
        calls::read(job.channel, &turn, 1) == 1) {
        if (job.for_host) {
            send_words(job.channel, missing, words, also);
        } else if (missing) {
            lorvane::say_why_missing(*missing, true, record.line);
        } else {
            runtime::put_diagnostic(words, also);
        }
    }
    _exit(0);
}

} // namespace

pid_t start_worker(const part_job& job) {
    const pid_t parent = calls::own_process();
    const pid_t process = calls::fork_process();
    if (process != 0) {
        return process;
    }
    // Ended with the run, whatever ends it: no worker outlives it.
    if (!calls::die_with_parent(parent, SIGKILL)) {
        _exit(1);
    }
    close_all_but({job.names, job.report, job.channel});
    work(job);
}

} // namespace parallel
