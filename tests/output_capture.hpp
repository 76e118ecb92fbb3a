#pragma once

#include "runtime_services/text_io.hpp"
#include "support.hpp"

#include <cstdlib>
#include <string>

namespace test_support {

// What writer puts on an output handle, read back from the file behind it.
template <typename Writer> std::string written_by(Writer&& writer) {
    temp_directory directory;
    std::string path = (directory / "out-XXXXXX").string();
    const int descriptor = mkstemp(path.data());
    {
        runtime::file_handle out = runtime::attach(descriptor, runtime::file_mode::out_file, path);
        writer(out);
        runtime::close(out);
    }
    return read_file(path);
}

} // namespace test_support
