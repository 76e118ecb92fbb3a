// The fast scan, with every kernel the CPU runs, against the line walk. The input's first byte
// picks the block size and whether the file can be read again, its second the alphabet and how
// often the file's bytes repeat; then its first line is the pattern, the rest the file.
#include "../search_cases.hpp"
#include "lorvane/block_scan.hpp"
#include "lorvane/line_walk.hpp"
#include "memory_file.hpp"
#include "runtime_services/failures.hpp"
#include "search/byte_search.hpp"

#include <algorithm>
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

// Small alphabets reach the paths where the candidate filter passes nearly every place: two
// letters, three, or one with a rare second. Line feeds stay where they are.
char in_alphabet(char byte, unsigned alphabet) {
    const auto value = static_cast<unsigned char>(byte);
    switch (alphabet) {
    case 1:
        return "ab"[value & 1];
    case 2:
        return "abc"[value % 3];
    case 3:
        return byte == 'b' ? 'b' : 'a';
    default:
        return byte;
    }
}

std::string drawn_from(std::string_view bytes, unsigned alphabet) {
    std::string drawn(bytes);
    std::transform(drawn.begin(), drawn.end(), drawn.begin(), [alphabet](char byte) {
        return byte == '\n' ? byte : in_alphabet(byte, alphabet);
    });
    return drawn;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t block_size = data[0] & 0x80 ? 1 + (data[0] & 0x3f) : 1 << 20;
    const bool seekable = (data[0] & 0x40) != 0;
    const unsigned alphabet = data[1] & 3;
    const std::size_t repeats = 1 + ((data[1] >> 2) & 15);
    const std::string rest =
        drawn_from(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), alphabet);
    const std::size_t line_feed = rest.find('\n');
    if (line_feed == std::string::npos) {
        return 0;
    }
    const std::string pattern = rest.substr(0, line_feed);
    std::string contents;
    for (std::size_t copy = 0; copy < repeats; ++copy) {
        contents += rest.substr(line_feed + 1);
    }

    const report expected = run(
        contents, seekable, [&](auto& in, auto& out) { lorvane::walk_lines(in, pattern, out); });
    for (const auto* chosen : search::runnable_kernels()) {
        lorvane::block_scanner scanner(pattern, *chosen, block_size);
        const report scanned =
            run(contents, seekable, [&](auto& in, auto& out) { scanner.scan(in, out); });
        if (!(scanned == expected)) {
            abort();
        }
    }
    return 0;
}
