// One run of the program, and the one place where a failed run's words are chosen.
#include "entry.hpp"

#include "driver.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/failures.hpp"
#include "runtime_services/text_io.hpp"

#include <exception>
#include <new>

namespace lorvane {

runtime::text failure_words() noexcept {
    try {
        throw;
    } catch (const runtime::pattern_error&) {
        return "match.txt: its last line, the search string, is empty";
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const runtime::failure& failure) {
        return failure.message();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "a failure of unknown kind";
    }
}

std::string close_report() noexcept {
    try {
        runtime::close(runtime::current_output());
        return {};
    } catch (...) {
        try {
            return std::string(failure_words());
        } catch (const std::bad_alloc&) {
            return "out of memory";
        }
    }
}

// What every failed run leaves: the report so far on standard output, then one line on
// standard error, in that order, so that both keep it when they go to one file.
int run_program() noexcept {
    try {
        runtime::hold_standard_descriptors();
        lorvane();
        runtime::close(runtime::current_output());
        return 0;
    } catch (...) {
        const runtime::text failure = failure_words();
        runtime::put_diagnostic(failure, close_report());
        return 1;
    }
}

} // namespace lorvane
