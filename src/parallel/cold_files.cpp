// The part's files asked for at once when the first is not cached: a worker reads one file at
// a time, and fifteen workers keep only fifteen reads in flight.
#include "cold_files.hpp"

#include "runtime_services/descriptor.hpp"
#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace parallel {
namespace {
namespace calls = runtime::system_calls;

// What is asked of each file: the whole of a small one, as one run's first blocks ahead.
constexpr std::size_t first_block = std::size_t{128} << 10;
// Files asked at most, a part's worth of small files: the queue stays bounded.
constexpr std::size_t most_asked = 1024;

std::string part_names(int names) {
    std::string bytes;
    char block[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t got = calls::pread(names, block, sizeof block, at);
        if (got <= 0) {
            return bytes;
        }
        bytes.append(block, static_cast<std::size_t>(got));
        at += got;
    }
}

} // namespace

void ask_for_cold_files(int names) {
    const std::string list = part_names(names);
    const runtime::owned_descriptor directory(calls::open_descriptor_directory());
    bool cold = false;
    std::size_t asked = 0;
    for (std::size_t start = 0; start < list.size() && asked < most_asked;) {
        std::size_t end = list.find('\n', start);
        end = end == std::string::npos ? list.size() : end;
        runtime::early_look look = runtime::look_early(list.substr(start, end - start));
        start = end + 1;
        if (look.at_turn_only || look.error != 0 || !look.path.is_open() ||
            !S_ISREG(look.status.st_mode) || look.status.st_size == 0) {
            continue;
        }
        const runtime::owned_descriptor file(
            calls::reopen_for_reading(directory.get(), look.path.get()));
        if (!file.is_open()) {
            continue;
        }
        if (!cold) {
            char byte;
            if (calls::read_cached(file.get(), &byte, 1, 0) >= 0 || errno != EAGAIN) {
                return; // cached, or a file system that cannot tell
            }
            cold = true;
        }
        calls::advise_will_need(file.get(), 0, first_block);
        ++asked;
    }
}

} // namespace parallel
