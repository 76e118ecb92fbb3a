// Where large buffers come from: the page sizes, page-aligned memory and the one rule for huge
// pages.
#pragma once

#include <cstddef>
#include <memory>

namespace runtime {

// The page size of x86-64 and of most arm64 systems; on larger pages reads stay aligned like
// the file, which is what makes the kernel's copy fast.
constexpr std::size_t page_size = 4096;
// The huge page of x86-64 and of arm64 with 4 KiB pages.
constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// count rounded up to a multiple of unit.
constexpr std::size_t round_up(std::size_t count, std::size_t unit) {
    return (count + unit - 1) / unit * unit;
}

struct aligned_delete {
    std::size_t mapped = 0; // the mapping's length; 0 for memory from the heap
    void operator()(char* bytes) const noexcept;
};
// Memory whose start lies on a page boundary, so that reads into it match the file's pages.
using aligned_bytes = std::unique_ptr<char[], aligned_delete>;

// count bytes on a page boundary; std::bad_alloc when the system has none. Memory of a huge
// page or more is a mapping of its own, placed on huge page boundaries and advised onto huge
// pages (take_huge_pages), so that the advice ends with it: huge pages of the heap would
// outlive the buffer.
aligned_bytes allocate_aligned(std::size_t count);

// The huge-page rule: the whole huge pages inside memory[0, length) are advised onto huge
// pages, which fault in 512 small pages at a time; memory smaller than that is left as it is.
// Advice: where the kernel refuses it, the pages stay small.
void take_huge_pages(char* memory, std::size_t length) noexcept;

} // namespace runtime
