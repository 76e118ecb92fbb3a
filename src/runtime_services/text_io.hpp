// The text file service: the file handle, opening and closing, and the service's reads and
// writes; input and output are the classes of input_file.hpp and output_file.hpp.
#pragma once

#include "descriptor.hpp"
#include "input_file.hpp"
#include "output_file.hpp"
#include "unbounded.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <variant>

namespace runtime {

enum class file_mode { in_file, out_file };

// A text file of the run-time services: closed until open opens it, and closed again by close,
// so that it can be opened again. It is an input or an output file, buffered in the one
// direction it is open for.
struct file_handle {
    std::variant<input_file, output_file> file;

    file_mode mode() const {
        return std::holds_alternative<input_file>(file) ? file_mode::in_file : file_mode::out_file;
    }
    input_file& input() { return std::get<input_file>(file); }
    const input_file& input() const { return std::get<input_file>(file); }
    output_file& output() { return std::get<output_file>(file); }
    const output_file& output() const { return std::get<output_file>(file); }

    file_handle() = default;
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    file_handle(file_handle&& other) noexcept = default;
    // Not assigned: input_file, which a handle may hold, is not.
    file_handle& operator=(file_handle&&) = delete;
    ~file_handle() = default;
};

// Opens a closed handle for reading, at its first line; name_error when that cannot be done.
// The regular file or pipe that standard output writes to is refused with io_error: the report
// would read itself.
void open(file_handle& file, text name);

// Opens file as open does, on descriptor, which name was opened on ahead of its turn and
// which status describes; the handle takes the name, the descriptor, and gives block's bytes before
// it reads on from the descriptor's position. The same refusals as open's, and the descriptor is
// closed with them.
void open_ahead(file_handle& file, std::string name, owned_descriptor descriptor, read_ahead block,
                const struct stat& status);

// What a look at a name ahead of its turn found, the name not opened: the object it leads to,
// held O_PATH, and its status; or the errno that the look met.
struct early_look {
    owned_descriptor path;
    struct stat status {};
    int error = 0;
    // Only the name's turn may open it: a FIFO, device or socket, which an open acts on; a
    // name that leads through the process's own descriptors or directories (/proc), which
    // another process would resolve to other files, or to a file made when read; or a name the
    // look could not follow.
    bool at_turn_only = false;
};

// Whether descriptor, which status describes, is open on a file of /proc, /sys or a file system
// kin to them, wherever mounted: its bytes are made as it is read, and those of /proc may be
// the process's own, so only its turn may read it.
bool made_when_read(int descriptor, const struct stat& status);

// Looks at name without opening it, passing no magic link of /proc.
early_look look_early(text name);

// From now on a look at a file of this inode says that only its turn may open it, on
// whatever device: the run's output, as a process that writes elsewhere knows it (its own
// output, a host's device numbers, are others). 0 for none.
void leave_to_turn(ino_t inode);

// Opens name, which look_early looked at, as open would: what the look found is what is
// opened, whatever the name leads to now. The same refusals and failures as open's.
void open_looked(file_handle& file, text name, early_look look);

// A name opened for reading by a process other than the run's own, not yet taken by a handle.
struct opened_elsewhere {
    owned_descriptor descriptor;
    struct stat status {};
};

// Opens name at its turn as open would, in a process other than the run's own; nothing, with
// nothing left open, where the name leads through the process's own descriptors or
// directories (/proc), or is refused or cannot be opened, which the run's own process then
// meets at its turn.
std::optional<opened_elsewhere> open_elsewhere(text name);

// The handle takes what open_elsewhere opened, with open's refusals of what it is.
void take_opened(file_handle& file, text name, opened_elsewhere opened);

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

} // namespace runtime
