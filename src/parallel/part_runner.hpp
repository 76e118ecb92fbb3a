// The report of one run, written from parts of the list that workers search at once.
#pragma once

#include "held_report.hpp"
#include "part_cutter.hpp"
#include "worker.hpp"

#include "runtime_services/descriptor.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>

namespace parallel {

struct run_plan {
    unsigned jobs = 1;      // workers at once
    part_size size;         // of each part
    std::string temporary;  // where held reports go once memory is used up
    std::size_t memory = 0; // bytes that held reports may take in memory
    bool for_host = false;  // the list is a host's part: see part_job
};

// The plan for a list of list_bytes whose names take name_bytes on average, on jobs workers;
// part_names: names a part, or 0 for parts of about the same bytes.
run_plan plan_parts(std::uint64_t list_bytes, std::uint64_t name_bytes, unsigned jobs,
                    std::uint64_t part_names);

// The cores this process may run on.
unsigned cores();

// How the parts ended: what is left to do once the workers are stopped.
struct run_end {
    part_end kind = part_end::complete;
    // at_turn, missing, failed: the line of the head's name; complete: the last line walked.
    std::uint64_t line = 0;
    std::string words;          // failed: what failed, where no worker says it
    bool words_are_own = false; // words are lorvane-parallel's, not one run's
    int death_signal = 0;       // failed: the signal that ended the head's worker
    std::string said;           // for a host: what the head's worker said, a trailer's words
    // Bytes of the report this process wrote: all of them for a host's part.
    std::uint64_t report_bytes = 0;
};

// Writes the report for pattern and the list, which is open and read from its start, as one
// run writes it, up to the name where the parts ended. Parts are written in list order, the
// first as its worker finds it; the first that ends the report ends the run, and the workers
// after it are stopped.
class part_runner {
  public:
    part_runner(const runtime::unbounded_string& pattern, runtime::file_handle list,
                const run_plan& plan);
    run_end run();

  private:
    // A part of the list, from its cut to its end in the report. Invariant: a part with a
    // process has its channel open until the process is waited for.
    struct part {
        part(memory_share& share, const std::string& temporary);
        std::uint64_t lines_before = 0;  // lines of the list before it
        runtime::owned_descriptor names; // the part's names, a file of memory
        pid_t process = -1;
        runtime::owned_descriptor report;  // open until the report's end is read
        runtime::owned_descriptor channel; // open until the worker has ended
        held_report held;
        end_record record;
        bool recorded = false; // record is the worker's, or what its end without one says
        int death_signal = 0;  // ended without its record: by this signal, or -1 otherwise
        bool written = false;  // what was held is written: its report streams now
    };

    bool fill_pending(std::size_t bytes);
    void start_part();
    void worker_part(const part_cut& cut);
    void tail_part();
    void take_report(part& from, bool head);
    void take_channel(part& from, std::size_t index);
    void wait_for(part& worker);
    void end_workers(std::size_t from);
    void stop_after(std::size_t index);
    void stop_all();
    bool head_ended(run_end& end);

    const runtime::unbounded_string& pattern_;
    runtime::file_handle list_;
    run_plan plan_;
    runtime::file_identity output_;
    memory_share share_;
    std::size_t most_held_ = 2; // parts held at once
    std::string pending_;       // the list's bytes read and not yet in a part
    bool list_ended_ = false;
    bool list_failed_ = false;   // a read of the list failed: its end is not known
    bool last_cut_ = false;      // no part is cut after those made
    std::uint64_t offset_ = 0;   // of pending_'s start in the list
    std::uint64_t lines_ = 0;    // lines before pending_
    std::deque<part> parts_;     // parts_[0] is the one whose report is being written
    unsigned running_ = 0;       // workers not yet waited for
    bool splice_works_ = true;   // standard output takes splice
    int head_death_ = 0;         // how the head's worker ended without its record
    std::string head_said_;      // for a host: what the head's worker said at its turn
    std::uint64_t walked_ = 0;   // the last line walked by the parts written
    std::uint64_t reported_ = 0; // bytes of the report this process wrote
    std::string block_;          // what a read of a pipe or of names takes
};

} // namespace parallel
