// What the kernel and scan tests share: the kernels this CPU runs, random texts, and the
// line walk's report, which the scan must equal.
#pragma once

#include "lorvane/line_walk.hpp"
#include "output_capture.hpp"
#include "search/byte_search.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A fresh search state whose steps test the first probe first, or not, and keep to it.
inline search::search_state state_with_steps(bool gate_first) {
    search::search_state state = search::fresh_search_state();
    state.gate_first = gate_first;
    state.until_sample = SIZE_MAX;
    return state;
}

inline std::string random_bytes(std::mt19937_64& random, std::size_t length,
                                std::string_view alphabet) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = alphabet[random() % alphabet.size()];
    }
    return bytes;
}

// What the line walk writes for the file at path.
inline std::string walked(const std::string& path, const std::string& pattern) {
    return written_by([&](runtime::file_handle& out) {
        runtime::file_handle in;
        runtime::open(in, path);
        lorvane::walk_lines(in, pattern, out);
    });
}

} // namespace test_support
