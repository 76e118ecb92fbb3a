// A worker: a process that walks one part of the list as one run would, ahead of the part's
// turn, and tells the run how its part ended.
#pragma once

#include "runtime_services/input_file.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstdint>
#include <sys/types.h>

namespace parallel {

// How a part ended, as its worker tells it on its channel.
enum class part_end : std::uint8_t {
    complete, // every name searched
    at_turn,  // stopped before the name on line, which only its turn may open
    missing,  // the name on line is missing: the report ends with it
    failed,   // a failure ends the run with status 1
};

struct end_record {
    part_end kind = part_end::complete;
    bool speaks = false;    // it has a line for standard error, said once the run lets it
    std::uint64_t line = 0; // of alllist.txt, for at_turn and missing
};

// What a worker is given; the descriptors are the parent's, the worker takes copies.
struct part_job {
    const runtime::unbounded_string* pattern;
    int names;                     // the part's names: a file that holds them alone
    int report;                    // where the report goes; -1: standard output itself
    int channel;                   // its end of the channel to the run
    std::uint64_t lines_before;    // lines of alllist.txt before the part
    runtime::file_identity output; // the report's own output, which no name may be
    // The run is a host's part, never at its turn: even the head walks ahead, and what a
    // worker would say on standard error goes on its channel, as a trailer's words.
    bool for_host = false;
};

// Starts the worker; its process, or -1 with errno set.
pid_t start_worker(const part_job& job);

} // namespace parallel
