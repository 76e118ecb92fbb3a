// The fast scan against the line walk. The input's first byte picks the block size and
// whether the file can be read again, its first line is the pattern, the rest the file.
#include "lorvane/block_scan.hpp"
#include "lorvane/line_walk.hpp"
#include "memory_file.hpp"
#include "runtime_services/byte_search.hpp"
#include "runtime_services/failures.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct report {
    std::string bytes;
    bool refused = false; // the empty pattern met a line
    bool operator==(const report&) const = default;
};

template <typename Search> report run(std::string_view contents, bool seekable, Search&& search) {
    runtime::file_handle in = fuzz_support::memory_file(contents, seekable);
    fuzz_support::memory_output out;
    report result;
    try {
        search(in, out.handle);
    } catch (const runtime::pattern_error&) {
        result.refused = true;
    }
    result.bytes = out.contents();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t block_size = data[0] & 0x80 ? 1 + (data[0] & 0x3f) : 1 << 20;
    const bool seekable = (data[0] & 0x40) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t line_feed = rest.find('\n');
    if (line_feed == std::string_view::npos) {
        return 0;
    }
    const std::string pattern(rest.substr(0, line_feed));
    const std::string_view contents = rest.substr(line_feed + 1);

    const report expected = run(
        contents, seekable, [&](auto& in, auto& out) { lorvane::walk_lines(in, pattern, out); });
    const runtime::search_kernels* kernels[] = {&runtime::portable_kernels(),
                                                runtime::avx2_kernels()};
    for (const auto* chosen : kernels) {
        if (chosen == nullptr) {
            continue;
        }
        lorvane::block_scanner scanner(pattern, *chosen, block_size);
        const report scanned =
            run(contents, seekable, [&](auto& in, auto& out) { scanner.scan(in, out); });
        if (!(scanned == expected)) {
            abort();
        }
    }
    return 0;
}
