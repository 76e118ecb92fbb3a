// The kinds of failure a run can meet.
#pragma once

#include <stdexcept>

namespace runtime {

// A file that cannot be opened for reading as a text file.
struct name_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A substring search asked to look for the empty string.
struct pattern_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A read or a write that the system refused.
struct io_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace runtime
