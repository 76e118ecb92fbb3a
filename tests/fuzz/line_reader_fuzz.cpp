// Whole lines read from arbitrary bytes, against a plain model of the line model.
#include "memory_file.hpp"
#include "ustrings/ustrings.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Lines end at line feeds; a last line needs none; a file's final empty line, one that only
// a second line feed at the very end would make, is no line.
std::vector<std::string> model_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size() && bytes.substr(at) != "\n") {
        const std::size_t line_feed = bytes.find('\n', at);
        const std::size_t end = line_feed == std::string_view::npos ? bytes.size() : line_feed;
        lines.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    runtime::file_handle file = fuzz_support::memory_file(bytes, true);
    std::vector<std::string> lines;
    std::string line;
    while (!runtime::end_of_file(file)) {
        ustrings::get_line(file, line);
        lines.push_back(line);
    }
    if (lines != model_lines(bytes)) {
        abort();
    }
    return 0;
}
