#include "entry.hpp"

#include "driver.hpp"
#include "runtime_services/text_io.hpp"

#include <exception>
#include <new>

namespace lorvane {
namespace {

// Writes what the report holds so far; a second failure is reported beside the first.
void flush_after_failure() noexcept {
    try {
        runtime::flush(runtime::current_output());
    } catch (const std::exception& failure) {
        runtime::put_diagnostic(failure.what());
    }
}

} // namespace

int run_program() noexcept {
    try {
        lorvane();
        runtime::flush(runtime::current_output());
        return 0;
    } catch (const std::bad_alloc&) {
        runtime::put_diagnostic("out of memory");
    } catch (const std::exception& failure) {
        runtime::put_diagnostic(failure.what());
    }
    flush_after_failure();
    return 1;
}

} // namespace lorvane
