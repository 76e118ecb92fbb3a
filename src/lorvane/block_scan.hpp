#pragma once

#include "runtime_services/byte_search.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lorvane {

// Bytes of one listed file held for searching; data[0] is always the start of a line.
struct line_buffer {
    std::unique_ptr<char[]> data;   // capacity bytes
    std::size_t capacity = 0;       // grows only to hold an unseekable file's long line
    std::size_t end = 0;            // data[0, end) is read and not yet searched through
    std::size_t line_feed_free = 0; // data[0, line_feed_free) holds no line feed
    std::uint64_t offset = 0;       // file offset of data[0]
    std::int64_t lines_before = 0;  // lines of the file that end before data[0]
    bool input_ended = false;       // the file has returned end of input
};

// The fast search of listed files: looks for the pattern in whole blocks and numbers only the
// lines that hold it. Writes exactly what walk_lines writes, in bounded memory for files that
// can be read again; an unseekable file's line is held whole.
class block_scanner {
  public:
    // One read's worth: large enough to amortise the call; larger blocks measured no faster.
    static constexpr std::size_t default_block_size = 1 << 20;

    // Tests pass small blocks, so that short inputs cross block boundaries and fill the buffer.
    block_scanner(const runtime::unbounded_string& pattern, const runtime::search_kernels& kernels,
                  std::size_t block_size = default_block_size);

    // Searches data_file, just opened, to its end and writes its hit lines to out.
    void scan(runtime::file_handle& data_file, runtime::file_handle& out);

  private:
    bool fill(runtime::file_handle& data_file);
    std::size_t complete_lines_end() const;
    void search_complete_lines(std::size_t region_end, runtime::file_handle& out);
    void discard(std::size_t count);
    void take_long_line(runtime::file_handle& data_file, runtime::file_handle& out);
    void finish_line(bool hit, runtime::file_handle& out);
    void grow();

    const runtime::unbounded_string& pattern_;
    runtime::needle needle_;
    const runtime::search_kernels& kernels_;
    line_buffer buffer_;
};

} // namespace lorvane
