// The rest of the list, walked here: what a part could not search ahead of its turn; and the
// run's end after its parts.
#include "rest_walk.hpp"

#include "lorvane/driver.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/failures.hpp"
#include "runtime_services/text_io.hpp"
#include "ustrings/ustrings.hpp"

#include <csignal>

namespace parallel {

int finish_report(const runtime::unbounded_string& pattern, int status) {
    lorvane::note_carriage_return(pattern);
    const std::string failure = lorvane::close_report();
    if (!failure.empty()) {
        runtime::put_diagnostic(failure);
        return 1;
    }
    return status;
}

int walk_rest(const runtime::unbounded_string& pattern, std::uint64_t lines_before) {
    try {
        runtime::file_handle list;
        lorvane::walk_position at;
        try {
            runtime::open(list, "alllist.txt");
            runtime::unbounded_string name;
            for (std::uint64_t line = 0; line < lines_before && !runtime::end_of_file(list);
                 ++line) {
                ustrings::get_line(list, name);
            }
            lorvane::block_scanner scanner(pattern, search::best_kernels());
            lorvane::walk_names(scanner, list, lines_before, lorvane::opening::at_turn, at);
            runtime::close(list);
        } catch (const runtime::name_error& failure) {
            runtime::put_line("File(s) missing");
            lorvane::say_why_missing(failure, at.line > 0, at.line);
        }
        return finish_report(pattern, 0);
    } catch (...) {
        const runtime::text failure = lorvane::failure_words();
        runtime::put_diagnostic(failure, lorvane::close_report());
        return 1;
    }
}

int end_run(const run_end& end, const runtime::unbounded_string& pattern) {
    switch (end.kind) {
    case part_end::complete:
    case part_end::missing: // its worker has said why
        return finish_report(pattern, 0);
    case part_end::at_turn:
        return walk_rest(pattern, end.line - 1);
    case part_end::failed:
        break;
    }
    if (end.death_signal == SIGPIPE) {
        // The output's reader is gone: the run ends as one run does.
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
    if (end.words_are_own) {
        runtime::put_program_diagnostic("lorvane-parallel", end.words);
        lorvane::close_report();
    } else if (!end.words.empty()) {
        runtime::put_diagnostic(end.words, lorvane::close_report());
    } else {
        lorvane::close_report(); // its worker has said what failed
    }
    return 1;
}

} // namespace parallel
