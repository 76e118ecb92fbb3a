// The report: the search string, the list, and each listed file in turn.
#include "driver.hpp"

#include "listed_files.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/open_rules.hpp"
#include "ustrings/ustrings.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace lorvane {
namespace {

// The hint that the diagnostic line gives for a listed name that cannot be opened.
std::string hint_for_listed(const runtime::name_error& failure) {
    if (failure.why().ends_with(runtime::holds_a_nul)) {
        return "alllist.txt holds one name per line, each ended by a line feed";
    }
    // A carriage return is part of the name, which the heading cannot show.
    if (failure.name().ends_with('\r')) {
        return "alllist.txt may have CRLF line ends";
    }
    return "";
}

} // namespace

// The report says only that a file is missing; a person at a terminal also reads which and
// why on standard error, after the report so far, so that both keep that order on one
// screen. A script reading standard error sees nothing.
void say_why_missing(const runtime::name_error& failure, bool listed, std::uint64_t line) {
    if (!runtime::standard_error_is_terminal()) {
        return;
    }
    runtime::current_output().output().flush();
    if (!failure.says_name()) {
        const std::string hint = listed ? hint_for_listed(failure) : "";
        runtime::put_diagnostic(std::string(failure.message()) +
                                (hint.empty() ? "" : " (" + hint + ")"));
    } else if (listed && failure.name().empty()) {
        runtime::put_diagnostic("line " + std::to_string(line) +
                                " of alllist.txt is empty: it names no file");
    } else if (listed) {
        runtime::put_name_diagnostic(failure.name(), failure.why(), hint_for_listed(failure));
    } else {
        // Where the two inputs are not found, the user may not know what lorvane reads.
        runtime::put_name_diagnostic(failure.name(), failure.why(),
                                     failure.error() != ENOENT
                                         ? ""
                                         : "lorvane takes no arguments: it reads match.txt and "
                                           "alllist.txt in the working directory; see lorvane(1)");
    }
}

// A search string that ends in a carriage return came from a file with CRLF line ends, and
// finds only lines that hold the return too.
void note_carriage_return(const runtime::unbounded_string& pattern) {
    if (!pattern.ends_with('\r') || !runtime::standard_error_is_terminal()) {
        return;
    }
    runtime::current_output().output().flush();
    runtime::put_diagnostic("note: the search string ends in a carriage return (match.txt may "
                            "have CRLF line ends)");
}

runtime::unbounded_string read_search_string() {
    runtime::unbounded_string pattern;
    runtime::file_handle match_file;
    runtime::open(match_file, "match.txt");
    while (!runtime::end_of_file(match_file)) {
        ustrings::get_line(match_file, pattern);
    }
    runtime::close(match_file);
    return pattern;
}

bool walk_names(block_scanner& scanner, runtime::file_handle& list, std::uint64_t lines_before,
                opening how, walk_position& at) {
    runtime::unbounded_string file_name;
    runtime::file_handle data_file;
    listed_files listed(list);
    while (listed.next(list, file_name)) {
        at.line = lines_before + listed.line();
        // Looked at or opened elsewhere before the heading: what this process leaves to the
        // run's own, the run's process writes whole.
        std::optional<runtime::early_look> look;
        std::optional<runtime::opened_elsewhere> opened;
        if (how == opening::ahead) {
            look = runtime::look_early(file_name);
            if (look->at_turn_only) {
                return true;
            }
        } else if (how == opening::at_turn_elsewhere) {
            opened = runtime::open_elsewhere(file_name);
            if (!opened) {
                return true;
            }
        }
        runtime::put("In ");
        ustrings::put(file_name);
        runtime::new_line();
        if (look) {
            runtime::open_looked(data_file, file_name, std::move(*look));
        } else if (opened) {
            runtime::take_opened(data_file, file_name, std::move(*opened));
        } else {
            listed.open(list, data_file);
        }
        scanner.scan(data_file, runtime::current_output());
        runtime::close(data_file);
    }
    return false;
}

void lorvane() {
    runtime::unbounded_string pattern;
    runtime::file_handle list_file;
    walk_position at;
    bool listing = false; // the names of alllist.txt are being opened
    try {
        pattern = read_search_string();
        runtime::new_line();
        runtime::open(list_file, "alllist.txt");
        block_scanner scanner(pattern, search::best_kernels());
        listing = true;
        walk_names(scanner, list_file, 0, opening::at_turn, at);
        runtime::close(list_file);
    } catch (const runtime::name_error& failure) {
        runtime::put_line("File(s) missing");
        say_why_missing(failure, listing && at.line > 0, at.line);
    }
    note_carriage_return(pattern);
}

} // namespace lorvane
