// The text file service: opening, buffered reading and writing, closing.
#pragma once

#include "descriptor.hpp"
#include "unbounded.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <variant>

namespace runtime {

enum class file_mode { in_file, out_file };

// Which file a descriptor is open on, by device and inode.
using file_identity = std::optional<std::pair<dev_t, ino_t>>;

// What a file's first read tells of the page cache when asked: asked, the read then takes only
// cached bytes first; missed, they were not there yet; refused, the system cannot tell. Either
// way the read gives the bytes as a plain read would.
enum class cache_probe { off, asked, missed, refused };

// What a file open for reading keeps. Lines in (get_line, end_of_file) take from the bytes
// read ahead; blocks in (read_some) take what is left of those first, then read straight into
// the caller's room. Both end by the same rule.
struct input_state {
    std::unique_ptr<char[]> buffer;       // bytes read ahead; allocated on first use
    std::size_t capacity = 0;             // bytes that buffer holds
    std::size_t begin = 0;                // buffer[begin, end) is read ahead and not yet taken
    std::size_t end = 0;                  //
    bool ended = false;                   // the file has no more bytes to give
    std::uint64_t size_at_open = 0;       // a regular file's size when opened; 0 unknown
    std::uint64_t bytes_read = 0;         // bytes the reads have returned so far
    cache_probe probe = cache_probe::off; // what the first read tells of the page cache
};

// What a file open for writing keeps: output not yet written.
struct output_state {
    std::unique_ptr<char[]> buffer; // allocated on first use
    std::size_t capacity = 0;       // bytes of output it holds, and output_overrun's past them
    std::size_t pending = 0;        // buffer[0, pending) waits to be written
    bool line_buffered = false;     // to a terminal, so each line end flushes
};

// A text file of the run-time services, buffered in the one direction it is open for.
struct file_handle {
    int descriptor = -1;    // the open file; -1 while closed
    bool seekable = false;  // a regular file or block device: read_at reads again
    file_identity identity; // set when open on a regular file or a pipe
    std::string name;       // what failure messages call the file
    std::variant<input_state, output_state> state;

    file_mode mode() const {
        return std::holds_alternative<input_state>(state) ? file_mode::in_file
                                                          : file_mode::out_file;
    }

    file_handle() = default;
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    file_handle(file_handle&& other) noexcept;
    file_handle& operator=(file_handle&&) = delete;
    ~file_handle();
};

// True when identity is the regular file or pipe that standard output writes to.
bool is_the_output(const file_identity& identity);

// Opens a closed handle for reading, at its first line; name_error when that cannot be done.
// The regular file or pipe that standard output writes to is refused with io_error: the report
// would read itself.
void open(file_handle& file, text name);

// A block read from the start of a file before its turn.
struct read_ahead {
    std::unique_ptr<char[]> bytes; // asked bytes of room
    std::size_t asked = 0;         // what the read asked for
    std::size_t count = 0;         // what it gave
};

// Opens file as open does, on descriptor, which name was opened on ahead of its turn and
// which status describes; the handle takes the descriptor, and gives block's bytes before it
// reads on from the descriptor's position. The same refusals as open's, and the descriptor is
// closed with them.
void open_ahead(file_handle& file, text name, owned_descriptor descriptor, read_ahead block,
                const struct stat& status);

// Forgets that file, open for reading, was read to its end: the next read asks the system
// again, and sees what was appended since.
void recheck_end(file_handle& file);

// Has the next read of file, open for reading, tell whether its bytes were in the page cache.
void probe_cache(file_handle& file);

// What that read told: off when none was asked, or once the file is closed.
cache_probe probed(const file_handle& file);

// Closes the file, flushing pending output first; the handle can then be opened again. A flush
// or close of output that fails throws io_error, with the handle closed.
void close(file_handle& file);

// True when nothing remains to be read, or all that remains is a single line feed.
bool end_of_file(file_handle& file);

// Stores characters of the current line from the start of item and returns their count.
// A line that ends before item is full has its line feed consumed; when item fills, the
// line feed stays and the next call continues the same line.
std::size_t get_line(file_handle& file, std::span<char> item);

void put(file_handle& file, text item);
void put(text item);
void put_line(text item);
void new_line(file_handle& file, int spacing = 1);
void new_line(int spacing = 1);

file_handle& current_input();
file_handle& current_output();

// A handle over a descriptor that is already open; the handle takes ownership. Output to a
// terminal is written line by line, all other output in large blocks.
file_handle attach(int descriptor, file_mode mode, std::string name);

// The bytes a regular file had at open that are not yet taken; 0 when its size is unknown or
// already passed.
std::uint64_t bytes_left(const file_handle& file);

// Block access for the fast scan: up to into.size() bytes, 0 only at end of input.
std::size_t read_some(file_handle& file, std::span<char> into);

// True when read_some has nothing more to give, which a short last read may already show.
bool input_exhausted(const file_handle& file);

// Reads up to into.size() bytes at offset of a seekable file and returns their count, fewer
// only where the file ends; a refused read throws io_error.
std::size_t read_at(file_handle& file, std::uint64_t offset, std::span<char> into);

// Bytes past the room that output_room and output_free give that the caller may overwrite:
// they are not output, and let short copies be made in whole words.
constexpr std::size_t output_overrun = 32;

// Claims count bytes at the end of pending output, flushing first when they do not fit, for
// the caller to fill at once; nullptr when the buffer cannot hold count bytes, or when the
// output is line buffered, so that each line goes through new_line and is written as it ends.
char* output_room(file_handle& file, std::size_t count);

// The room left at the end of pending output, for a caller that fills it from the start and
// then claims what it filled with output_used; empty when the output is line buffered. Lets a
// run of small writes keep the room's bounds in registers.
std::span<char> output_free(file_handle& file);
void output_used(file_handle& file, std::size_t count);

// Writes pending output; a failure throws io_error and drops what was pending.
void flush(file_handle& file);

// Puts a stand-in, /dev/null read only, in each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes that place; writing to the stand-in fails as to a closed
// descriptor. io_error when /dev/null cannot be opened.
void hold_standard_descriptors();

// One line on standard error, unbuffered, for failures the report cannot carry: the message,
// then a second failure beside it when there is one.
void put_diagnostic(text message, text also = {}) noexcept;

} // namespace runtime
