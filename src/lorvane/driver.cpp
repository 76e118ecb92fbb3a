// The report: the search string, the list, and each listed file in turn.
#include "driver.hpp"

#include "block_scan.hpp"
#include "listed_files.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/failures.hpp"
#include "ustrings/ustrings.hpp"

#include <string>

namespace lorvane {
namespace {

// The report says only that a file is missing; standard error says which and why, after the
// report so far, so that both keep that order in one file. last_name is the list's last line.
void say_why_missing(const runtime::name_error& failure,
                     const runtime::unbounded_string& last_name) {
    runtime::current_output().output().flush();
    std::string reason(failure.message());
    // A carriage return is part of the name, which the heading cannot show.
    if (last_name.ends_with('\r')) {
        reason += " (alllist.txt may have CRLF line ends)";
    }
    runtime::put_diagnostic(reason);
}

} // namespace

void lorvane() {
    runtime::unbounded_string pattern;
    runtime::unbounded_string file_name;
    runtime::file_handle match_file;
    runtime::file_handle list_file;
    runtime::file_handle data_file;
    try {
        runtime::open(match_file, "match.txt");
        while (!runtime::end_of_file(match_file)) {
            ustrings::get_line(match_file, pattern);
        }
        runtime::close(match_file);
        runtime::new_line();
        runtime::open(list_file, "alllist.txt");
        block_scanner scanner(pattern, search::best_kernels());
        listed_files listed(list_file);
        while (listed.next(list_file, file_name)) {
            runtime::put("In ");
            ustrings::put(file_name);
            runtime::new_line();
            listed.open(list_file, data_file);
            scanner.scan(data_file, runtime::current_output());
            runtime::close(data_file);
        }
        runtime::close(list_file);
    } catch (const runtime::name_error& failure) {
        runtime::put_line("File(s) missing");
        say_why_missing(failure, file_name);
    }
}

} // namespace lorvane
