// The fast scan of listed files.
#pragma once

#include "hit_line.hpp"
#include "line_buffer.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"
#include "search/byte_search.hpp"

#include <cstddef>
#include <cstdint>

namespace lorvane {

// The fast search of listed files: looks for the pattern in whole blocks and numbers only the
// lines that hold it. Writes exactly what walk_lines writes, in bounded memory for files that
// can be read again; an unseekable file's line is held whole.
class block_scanner {
  public:
    // One read's worth: large enough to amortise the call; larger blocks measured no faster.
    static constexpr std::size_t default_block_size = 1 << 20;
    // The parts in which a long hit line's start is read again: larger than the output buffer,
    // so that each part is written without a copy.
    static constexpr std::size_t copy_block_size = std::size_t{1} << 20;

    // Tests pass small blocks, so that short inputs cross block boundaries and fill the buffer.
    block_scanner(const runtime::unbounded_string& pattern, const search::search_kernels& kernels,
                  std::size_t block_size = default_block_size);

    // Searches data_file, just opened, to its end and writes its hit lines to out.
    void scan(runtime::file_handle& data_file, runtime::file_handle& out);

    // What the search kept of the file scanned last.
    const search::search_state& search_state() const { return search_; }

  private:
    std::size_t complete_lines_end() const;
    void search_complete_lines(std::size_t region_end, runtime::file_handle& out);
    void take_long_line(runtime::file_handle& data_file, runtime::file_handle& out);
    void finish_line(bool hit, runtime::file_handle& out);

    search::needle needle_;
    const search::search_kernels& kernels_;
    line_buffer buffer_;
    line_number lines_before_;    // lines of the file that end before the buffer's start
    search::search_state search_; // the filter's budget, for the file being searched
};

} // namespace lorvane
