// A file open for writing: output gathered into large writes, or a line at a time to a terminal.
#pragma once

#include "descriptor.hpp"
#include "input_file.hpp"
#include "unbounded.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace runtime {

// Bytes past the room that room and free_room give that the caller may overwrite: they are not
// output, and let short copies be made in whole words.
constexpr std::size_t output_overrun = 96;

// A file open for writing, which keeps the output not yet written.
// Invariant: pending <= capacity; the buffer holds capacity + output_overrun bytes.
class output_file {
  public:
    output_file() = default;
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&&) = delete;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() = default;

    // Takes descriptor as name; output to a terminal is written line by line, other output in
    // large blocks. identity: the regular file or pipe it writes to, if known.
    void attach(int descriptor, std::string name, file_identity identity = std::nullopt);
    // Writes what is pending, then closes; a failure of either throws io_error, the file closed.
    void close();
    // Closes without writing what is pending; the close's errno, or 0.
    int close_unwritten() noexcept;

    // Refuses identity as the output that open may not read, in place of what it writes to: a
    // part's report goes through a pipe to the report's own output.
    void stand_for(file_identity identity) { identity_ = identity; }

    int descriptor() const { return descriptor_.get(); }
    const std::string& name() const { return name_; }
    const file_identity& identity() const { return identity_; }

    void put(text bytes);
    // Ends a line, and writes it at once to a terminal.
    void new_line(int spacing = 1);

    // Claims count bytes at the end of pending output, flushing first when they do not fit, for
    // the caller to fill at once; nullptr when the buffer cannot hold count bytes, or when the
    // output is line buffered, so that each line goes through new_line and is written as it
    // ends.
    char* room(std::size_t count);
    // The room left at the end of pending output, for a caller that fills it from the start and
    // then claims what it filled with used; empty when the output is line buffered. Lets a run
    // of small writes keep the room's bounds in registers.
    std::span<char> free_room();
    void used(std::size_t count);

    // Writes pending output; a failure throws io_error and drops what was pending.
    void flush();

  private:
    void ensure_buffer();
    void write_all(const char* bytes, std::size_t count);

    owned_descriptor descriptor_;
    std::string name_;
    file_identity identity_;
    std::unique_ptr<char[]> buffer_; // allocated on first use
    std::size_t capacity_ = 0;       // bytes of output it holds, and output_overrun's past them
    std::size_t pending_ = 0;        // buffer_[0, pending_) waits to be written
    bool line_buffered_ = false;     // to a terminal, so each line end flushes
};

} // namespace runtime
