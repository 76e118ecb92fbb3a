// The run in parts: the list cut as workers take parts, their reports written in list order.
#include "part_runner.hpp"

#include "rest_walk.hpp"

#include "lorvane/driver.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/failures.hpp"
#include "runtime_services/system_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace parallel {
namespace {
namespace calls = runtime::system_calls;

// The list is read in blocks of this size: one read of a list of headers' names a part.
constexpr std::size_t list_block = std::size_t{64} << 10;
// A part's report is taken from its pipe so much at a time: a pipe's whole buffer and more.
constexpr std::size_t report_block = std::size_t{256} << 10;
// Descriptors a part holds in this process (names, report, channel, held file), and those
// kept for the rest; parts held at once are bounded by what the limit leaves.
constexpr long descriptors_a_part = 4;
constexpr long descriptors_kept = 32;
// Parts held at once, a job's worth of parts for each job: what balances the last parts.
constexpr unsigned held_parts_a_job = 4;
// The first part is no larger, so that its worker starts at once: one of 120,000 names (7 MB)
// took 13 ms longer to read, copy and start than one of 2,000.
constexpr std::size_t first_part_most = std::size_t{64} << 10;

// A part holds at most this much of the list, so that a long list's parts stay many, and at
// least this many names: a worker's fork and start (0.5 ms) cost what 60 warm headers cost.
constexpr std::uint64_t most_part_bytes = std::uint64_t{4} << 20;
constexpr std::uint64_t fewest_part_names = 128;
// Parts a job, by default: the later parts even out what the first ones' files cost.
constexpr std::uint64_t parts_a_job = 2;
// Held reports of later parts take at most this much memory, then go to TMPDIR.
constexpr std::size_t held_memory = std::size_t{32} << 20;

const char* const standard_output = "standard output";

std::string temporary_directory() {
    const char* directory = std::getenv("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

} // namespace

run_plan plan_parts(std::uint64_t list_bytes, std::uint64_t name_bytes, unsigned jobs,
                    std::uint64_t part_names) {
    run_plan plan;
    plan.jobs = jobs;
    plan.size.names = part_names;
    plan.size.bytes = std::clamp(list_bytes / (jobs * parts_a_job), fewest_part_names * name_bytes,
                                 most_part_bytes);
    plan.temporary = temporary_directory();
    plan.memory = held_memory;
    return plan;
}

unsigned cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

part_runner::part_runner(const runtime::unbounded_string& pattern, runtime::file_handle list,
                         const run_plan& plan)
    : pattern_(pattern), list_(std::move(list)), plan_(plan) {
    share_.most = plan.memory;
    struct stat status {};
    output_ = calls::fstat(1, &status) == 0 ? runtime::identity_of(status) : std::nullopt;
    const long spare = (calls::descriptor_limit() - descriptors_kept) / descriptors_a_part;
    most_held_ = static_cast<std::size_t>(
        std::clamp<long>(spare, 2, static_cast<long>(held_parts_a_job * plan.jobs)));
    plan_.jobs = std::min<unsigned>(plan_.jobs, static_cast<unsigned>(most_held_));
}

part_runner::part::part(memory_share& share, const std::string& temporary)
    : held(share, temporary) {}

// At least bytes more of the list behind pending_, or what is left; false at its end or at a
// failure to read it, which one walk of the rest meets again where one run would.
bool part_runner::fill_pending(std::size_t bytes) {
    if (list_ended_ || list_failed_) {
        return false;
    }
    const std::size_t before = pending_.size();
    pending_.resize(before + bytes);
    std::size_t got = 0;
    try {
        got = list_.input().read_block({pending_.data() + before, bytes});
        list_ended_ = got == 0;
    } catch (const runtime::io_error&) {
        list_failed_ = true;
    }
    pending_.resize(before + got);
    return got != 0;
}

// The next part cut from the list and given to a worker; past the last, a part that leaves
// the rest to this process's own walk where the list could not be cut further.
void part_runner::start_part() {
    std::optional<part_cut> cut;
    part_size size = plan_.size;
    if (offset_ == 0 && size.names == 0) {
        size.bytes = std::min(size.bytes, first_part_most);
    }
    for (;;) {
        cut = next_cut(pending_, list_ended_, size);
        if (cut || list_ended_ || list_failed_) {
            break;
        }
        // Each cut scans pending_ from its start: reads that double it keep the scans at twice
        // the part (a part of 1.5 MB read 64 KiB at a time took 5 ms to cut, against 0.4 ms).
        fill_pending(std::max({list_block, pending_.size(), size.names != 0 ? 0 : size.bytes}));
    }
    if (!cut) {
        last_cut_ = true;
        if (list_failed_) {
            tail_part();
        }
        return;
    }
    if (cut->end > 0) {
        worker_part(*cut);
    }
    if (cut->long_name_follows) {
        last_cut_ = true;
        tail_part();
    }
}

void part_runner::worker_part(const part_cut& cut) {
    const bool head = parts_.empty();
    part& made = parts_.emplace_back(share_, plan_.temporary);
    made.lines_before = lines_;
    made.names.reset(calls::make_memory_file("alllist.txt part"));
    int report[2] = {-1, -1};
    int channel[2] = {-1, -1};
    // A host's head goes through a pipe too, so that its report's bytes are counted.
    bool ready = made.names.is_open() && calls::make_socket_pair(channel) == 0 &&
                 ((head && !plan_.for_host) || calls::make_pipe(report) == 0);
    made.report.reset(report[0]);
    made.channel.reset(channel[0]);
    runtime::owned_descriptor report_end(report[1]);
    runtime::owned_descriptor channel_end(channel[1]);
    if (ready) {
        write_whole(made.names.get(), std::string_view(pending_).substr(0, cut.end), "a part");
        ready = calls::seek(made.names.get(), 0, SEEK_SET) == 0;
    }
    if (ready) {
        const part_job job{&pattern_,         made.names.get(), report[1],     channel[1],
                           made.lines_before, output_,          plan_.for_host};
        made.process = start_worker(job);
    }
    if (made.process < 0) {
        // No worker to be had: this process walks the list from here.
        parts_.pop_back();
        last_cut_ = true;
        tail_part();
        return;
    }
    ++running_;
    made.written = head;
    lines_ += cut.lines;
    offset_ += cut.end;
    pending_.erase(0, cut.end);
}

void part_runner::tail_part() {
    part& tail = parts_.emplace_back(share_, plan_.temporary);
    tail.lines_before = lines_;
    tail.recorded = true;
    tail.record = {part_end::at_turn, false, lines_ + 1};
}

// Takes what the part's pipe holds: to standard output for the head, else into its held
// report. False at the pipe's end.
void part_runner::take_report(part& from, bool head) {
    if (head && splice_works_) {
        const ssize_t moved = calls::splice_out(from.report.get(), 1, report_block);
        if (moved > 0) {
            reported_ += static_cast<std::uint64_t>(moved);
            return;
        }
        if (moved == 0) {
            from.report.reset();
            return;
        }
        if (errno == EINTR || errno == EAGAIN) {
            return;
        }
        if (errno != EINVAL) {
            throw runtime::io_error(runtime::reason(standard_output, errno));
        }
        splice_works_ = false; // standard output takes no splice: a terminal
    }
    block_.resize(report_block);
    const ssize_t got = calls::read(from.report.get(), block_.data(), block_.size());
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN) {
            throw runtime::io_error(runtime::reason("a part's report", errno));
        }
        return;
    }
    if (got == 0) {
        from.report.reset();
        return;
    }
    const std::string_view bytes(block_.data(), static_cast<std::size_t>(got));
    if (head) {
        write_whole(1, bytes, standard_output);
        reported_ += bytes.size();
    } else {
        from.held.hold(bytes);
    }
}

void part_runner::take_channel(part& from, std::size_t index) {
    end_record record;
    const ssize_t got = calls::read(from.channel.get(), &record, sizeof record);
    if (got == static_cast<ssize_t>(sizeof record) && !from.recorded) {
        from.record = record;
        from.recorded = true;
        if (record.kind != part_end::complete) {
            stop_after(index); // nothing after this part reaches the report
        }
        return;
    }
    if (got < 0 && errno == EINTR) {
        return;
    }
    wait_for(from);
}

// The worker's end, waited for; one that ended without its record failed the run.
void part_runner::wait_for(part& worker) {
    int status = 0;
    while (calls::wait_process(worker.process, &status, 0) < 0 && errno == EINTR) {
    }
    worker.process = -1;
    worker.channel.reset();
    --running_;
    if (worker.recorded) {
        return;
    }
    worker.recorded = true;
    worker.record = {part_end::failed, false, 0};
    if (WIFSIGNALED(status)) {
        worker.death_signal = WTERMSIG(status);
    } else {
        worker.death_signal = -1;
    }
}

// Ends the workers of parts_[from, ...) and drops those parts: all are signalled before any
// is waited for, so that their ends overlap (14 waited for one by one took 4 ms).
void part_runner::end_workers(std::size_t from) {
    for (std::size_t index = from; index < parts_.size(); ++index) {
        if (parts_[index].process > 0) {
            calls::signal_process(parts_[index].process, SIGKILL);
            parts_[index].recorded = true;
        }
    }
    for (std::size_t index = from; index < parts_.size(); ++index) {
        if (parts_[index].process > 0) {
            wait_for(parts_[index]);
        }
    }
    while (parts_.size() > from) {
        parts_.pop_back();
    }
}

void part_runner::stop_after(std::size_t index) {
    last_cut_ = true;
    end_workers(index + 1);
}

void part_runner::stop_all() {
    end_workers(0);
}

// The head's end: true where the run goes on with the next part, else end says why not.
bool part_runner::head_ended(run_end& end) {
    part& head = parts_.front();
    end.kind = head.record.kind;
    end.line = head.record.line;
    switch (head.record.kind) {
    case part_end::complete:
        walked_ = head.record.line;
        parts_.pop_front();
        return true;
    case part_end::failed:
        end.death_signal = head_death_;
        if (head_death_ != 0 && head_death_ != SIGPIPE) {
            end.words_are_own = true;
            end.words = "the worker of the part from line " +
                        std::to_string(head.lines_before + 1) + " of alllist.txt " +
                        (head_death_ > 0 ? "was ended by signal " + std::to_string(head_death_)
                                         : std::string("ended without saying how its part ended"));
        }
        break;
    case part_end::missing:
    case part_end::at_turn:
        break;
    }
    end.said = std::move(head_said_);
    end.report_bytes = reported_;
    stop_all();
    return false;
}

run_end part_runner::run() {
    try {
        if (!plan_.for_host) {
            write_whole(1, "\n", standard_output);
        }
        std::vector<pollfd> polled;
        std::vector<std::pair<std::size_t, bool>> polled_parts; // part, and whether its channel
        for (;;) {
            // One part a turn, so that the head's report and ends are taken between starts.
            const auto may_start = [&] {
                return !last_cut_ && running_ < plan_.jobs && parts_.size() < most_held_;
            };
            if (may_start()) {
                start_part();
            }
            while (!parts_.empty()) {
                part& head = parts_.front();
                if (!head.written) {
                    reported_ += head.held.write_out(1, standard_output);
                    head.written = true;
                }
                if (head.report.is_open() || !head.recorded) {
                    break;
                }
                if (head.record.speaks && head.process > 0) {
                    const char turn = 1;
                    calls::write(head.channel.get(), &turn, 1);
                    char said[512];
                    for (ssize_t got;
                         (got = calls::read(head.channel.get(), said, sizeof said)) > 0;) {
                        head_said_.append(said, static_cast<std::size_t>(got));
                    }
                    wait_for(head);
                }
                if (head.process > 0) {
                    break; // its end is not yet read
                }
                head_death_ = head.death_signal;
                if (run_end end; !head_ended(end)) {
                    return end;
                }
            }
            if (parts_.empty()) {
                if (last_cut_) {
                    run_end end;
                    end.line = walked_;
                    end.report_bytes = reported_;
                    return end;
                }
                continue;
            }
            polled.clear();
            polled_parts.clear();
            for (std::size_t index = 0; index < parts_.size(); ++index) {
                const part& each = parts_[index];
                if (each.report.is_open() && (index == 0 || !each.held.refused())) {
                    polled.push_back({each.report.get(), POLLIN, 0});
                    polled_parts.emplace_back(index, false);
                }
                if (each.channel.is_open() && !(each.recorded && each.record.speaks)) {
                    polled.push_back({each.channel.get(), POLLIN, 0});
                    polled_parts.emplace_back(index, true);
                }
            }
            if (calls::poll_descriptors(polled.data(), polled.size(), may_start() ? 0 : -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw runtime::io_error(runtime::reason("the workers' pipes", errno));
            }
            // Later parts first: the head's end may drop them.
            for (std::size_t which = polled.size(); which-- > 0;) {
                const auto [index, is_channel] = polled_parts[which];
                if (polled[which].revents == 0 || index >= parts_.size()) {
                    continue;
                }
                part& each = parts_[index];
                if (is_channel && each.channel.is_open()) {
                    take_channel(each, index);
                } else if (!is_channel && each.report.is_open()) {
                    take_report(each, index == 0);
                }
            }
        }
    } catch (...) {
        run_end end;
        end.kind = part_end::failed;
        end.words = lorvane::failure_words();
        stop_all();
        return end;
    }
}

} // namespace parallel
