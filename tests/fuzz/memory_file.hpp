#pragma once

#include "runtime_services/text_io.hpp"

#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz_support {

// A file in memory holding bytes, open for reading at its start.
inline runtime::file_handle memory_file(std::string_view bytes, bool seekable) {
    const int descriptor = memfd_create("fuzz-input", MFD_CLOEXEC);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            abort();
        }
        done += static_cast<std::size_t>(written);
    }
    lseek(descriptor, 0, SEEK_SET);
    runtime::file_handle file;
    if (seekable) {
        // As open does for a regular file, so that a short read at its size ends it.
        struct stat status {};
        fstat(descriptor, &status);
        file.input().take(runtime::owned_descriptor(descriptor), "input", status);
    } else {
        file.input().attach(descriptor, "input");
    }
    return file;
}

// An output handle over a file in memory, and what was written to it.
struct memory_output {
    runtime::file_handle handle = runtime::attach(memfd_create("fuzz-output", MFD_CLOEXEC),
                                                  runtime::file_mode::out_file, "output");

    std::string contents() {
        handle.output().flush();
        std::string bytes;
        char block[65536];
        for (off_t at = 0;;) {
            const ssize_t got = pread(handle.output().descriptor(), block, sizeof block, at);
            if (got <= 0) {
                return bytes;
            }
            bytes.append(block, static_cast<std::size_t>(got));
            at += got;
        }
    }
};

} // namespace fuzz_support
