// What the kernel and scan tests share: the kernels this CPU runs, and random texts.
#pragma once

#include "runtime_services/byte_search.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The portable kernels first, then each vector one that this build and CPU have.
inline std::vector<const runtime::search_kernels*> every_kernel() {
    std::vector<const runtime::search_kernels*> kernels = {&runtime::portable_kernels()};
    for (const auto* vector :
         {runtime::sse2_kernels(), runtime::avx2_kernels(), runtime::neon_kernels()}) {
        if (vector != nullptr) {
            kernels.push_back(vector);
        }
    }
    return kernels;
}

inline std::string random_bytes(std::mt19937_64& random, std::size_t length,
                                std::string_view alphabet) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = alphabet[random() % alphabet.size()];
    }
    return bytes;
}

} // namespace test_support
