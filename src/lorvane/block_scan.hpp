// The fast scan of listed files and the buffer it reads into.
#pragma once

#include "hit_line.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"
#include "search/byte_search.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lorvane {

// Memory whose start lies on a page boundary, so that reads into it match the file's pages.
struct page_aligned_delete {
    void operator()(char* bytes) const noexcept;
};
using page_aligned_bytes = std::unique_ptr<char[], page_aligned_delete>;

// Bytes of one listed file held for searching, placed so that a byte's index and its file
// offset agree modulo the scanner's alignment: reads then land aligned like the file.
struct line_buffer {
    page_aligned_bytes data;        // capacity bytes
    std::size_t capacity = 0;       // the normal capacity, or more while a held long line needs it
    std::size_t start = 0;          // where the search goes on: a line start, or inside a long line
    std::size_t end = 0;            // data[start, end) is read and not yet searched through
    std::size_t line_feed_free = 0; // data[start, line_feed_free) holds no line feed
    std::uint64_t offset = 0;       // file offset of data[start]
    line_number lines_before;       // lines of the file that end before data[start]
    bool input_ended = false;       // the file has no more bytes to give
};

// The fast search of listed files: looks for the pattern in whole blocks and numbers only the
// lines that hold it. Writes exactly what walk_lines writes, in bounded memory for files that
// can be read again; an unseekable file's line is held whole.
class block_scanner {
  public:
    // One read's worth: large enough to amortise the call; larger blocks measured no faster.
    static constexpr std::size_t default_block_size = 1 << 20;

    // Tests pass small blocks, so that short inputs cross block boundaries and fill the buffer.
    block_scanner(const runtime::unbounded_string& pattern, const search::search_kernels& kernels,
                  std::size_t block_size = default_block_size);

    // Searches data_file, just opened, to its end and writes its hit lines to out.
    void scan(runtime::file_handle& data_file, runtime::file_handle& out);

  private:
    void restart();
    bool read_block(runtime::file_handle& data_file);
    std::size_t complete_lines_end() const;
    void search_complete_lines(std::size_t region_end, runtime::file_handle& out);
    void keep_from(std::size_t from);
    void take_long_line(runtime::file_handle& data_file, runtime::file_handle& out);
    void finish_line(bool hit, runtime::file_handle& out);
    void grow();

    search::needle needle_;
    const search::search_kernels& kernels_;
    std::size_t alignment_;       // a power of two: a page, or less for tests' tiny blocks
    std::size_t normal_capacity_; // a block, the pattern and the alignment's slack
    line_buffer buffer_;
    search::search_state search_; // the filter's budget, for the file being searched
};

} // namespace lorvane
