// One run of the program, and the one place where a failed run ends.
#include "entry.hpp"

#include "driver.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/failures.hpp"
#include "runtime_services/text_io.hpp"

#include <exception>
#include <new>

namespace lorvane {
namespace {

// What every failed run leaves: the report so far on standard output, then one line on
// standard error, in that order, so that both keep it when they go to one file.
int end_failed_run(runtime::text failure) noexcept {
    try {
        runtime::close(runtime::current_output());
    } catch (const runtime::failure& output_failure) {
        runtime::put_diagnostic(failure, output_failure.message());
        return 1;
    } catch (const std::exception& output_failure) {
        runtime::put_diagnostic(failure, output_failure.what());
        return 1;
    }
    runtime::put_diagnostic(failure);
    return 1;
}

} // namespace

int run_program() noexcept {
    try {
        runtime::hold_standard_descriptors();
        lorvane();
        runtime::close(runtime::current_output());
        return 0;
    } catch (const runtime::pattern_error&) {
        return end_failed_run("match.txt: its last line, the search string, is empty");
    } catch (const std::bad_alloc&) {
        return end_failed_run("out of memory");
    } catch (const runtime::failure& failure) {
        return end_failed_run(failure.message());
    } catch (const std::exception& failure) {
        return end_failed_run(failure.what());
    }
}

} // namespace lorvane
