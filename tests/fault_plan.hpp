#pragma once

#include "support.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The fault-injecting replacement of the system-call seam: tests say which call fails and
// how, and what the program writes to standard output and standard error is kept here;
// closing those two is only pretended.
namespace fault {

struct plan {
    int open_error = 0;           // open fails with this errno
    int fail_open = -1;           //   only the open by name numbered this, from 0; -1: every one
    int read_error = 0;           // the read numbered fail_read fails with this errno
    int fail_read = -1;           //   counting from 0; -1 for none
    std::string read_failing;     //   of the file of this name only; empty: of all reads
    int pread_error = 0;          // every pread fails with this errno
    int write_error = 0;          // the write numbered fail_write fails with this errno
    int fail_write = -1;          //   counting from 0; -1 for none
    bool interrupt = false;       // every call is first interrupted once (EINTR)
    std::size_t max_transfer = 0; // each read or write moves at most this many bytes; 0: any
    std::function<void(int descriptor)> after_read; // runs after every successful read
    // Runs before every open by name, with the name.
    std::function<void(const std::string& path)> before_open;
    // Runs after every write to descriptor 1 or 2, with what it wrote.
    std::function<void(int descriptor, const std::string& bytes)> after_write;
    int terminal = -1;               // isatty is 1 for this descriptor only
    int not_terminal_error = ENOTTY; // errno of isatty for every other descriptor
    int close_error = 0;             // closing standard output fails with this errno
    int closed_descriptor = -1;      // fstat finds this descriptor closed (EBADF)
    // The look-ahead ring, carried out here at each submit, its completions taken in the
    // order given. Refused unless a test asks for it, so that the read() faults above meet the
    // files. The descriptor limit is the process's own (setrlimit).
    int ring_refusal = ENOSYS;   // ring_open fails with this errno; 0: a ring is given
    bool poller_refusal = false; // a ring asked for with a poller is given without one
    enum class order { in_order, reversed, interleaved };
    order completions = order::in_order; // which ready completion is taken next
    int stat_error = 0;           // the stat at a file's turn numbered fail_stat fails with this
    int fail_stat = -1;           //   errno, counting from 0; -1 for none
    int ring_error = 0;           // the request numbered fail_ring_request of ring_failing
    int fail_ring_request = -1;   //   ("look", "read", or "" for any) completes with this
    std::string ring_failing;     //   errno, counting from 0; -1 for none
    int refuse_ring_request = -1; // the request numbered this, retries included, finds no room
    int look_path_error = 0;      // every look at a name ahead of its turn fails with this errno
    int reopen_error = 0;         // the open ahead numbered fail_reopen fails with this errno
    int fail_reopen = -1;         //   counting from 0; -1 for none
    // Where set, the first ring request of ring_failing's kind, or the first open ahead where
    // reopen_error is set, of the file of this name fails instead of the numbered one.
    std::string failing_file;
    int ring_retries = 0;          // each request first completes so often with EINTR or EAGAIN
    bool late_completions = false; // each submit carries out half of what the kernel holds
    int cache_refusal = 0;         // every read of the cache fails with this errno; 0: none
    int fail_ring_submit = -1;     // the submit numbered this and every later one fail (EIO)
    std::size_t ring_max_read = 0; // a ring read gives at most this many bytes; 0: any
    int cache_misses = 0;          // the first this many reads of the cache find nothing; -1: all
    int cache_hits_first = 0;      //   after this many that find their bytes
    // Mappings are placed one page past a huge-page boundary; placed_maps_unmapped_exactly
    // then tells whether the trims and the release kept to their bytes.
    bool maps_past_huge_boundary = false;
    // The clock runs this many seconds ahead, so that files made by a test look old: a file
    // changed lately is not read ahead.
    long clock_ahead = 3600;
    // Runs after each request is carried out, with its kind ("look" or "read") and the name
    // looked at or the file read: a test changes files there, before their turn.
    std::function<void(const std::string& kind, const std::string& path)> after_request;
};

// One request handed to the ring ("look", "cached read" or "read"), as it is submitted, and
// its path (the descriptor's for a read).
struct ring_request {
    std::string kind;
    std::string path;
};

// Every ring request since the last reset, in order.
const std::vector<ring_request>& ring_requests();

// Resets the plan, the call counts and what was captured, and reopens standard output.
plan& reset();

// What the program wrote to standard output (1) or standard error (2).
const std::string& captured(int descriptor);

// The bytes that each write call to descriptor was given, in order.
std::vector<std::string> writes_to(int descriptor);

// The read calls made since the last reset.
int reads_made();

// The names that the program opened by name since the last reset, the lists' among them.
const std::vector<std::string>& opened_by_name();

// The file that descriptor is open on, as /proc tells it; empty when it is not open.
std::string file_of(int descriptor);

// Whether path, as a look was given it or /proc tells it, is the file of this name.
bool names(const std::string& path, const std::string& name);

// Whether the unmaps since the last reset cover the mappings placed exactly: each byte once,
// and nothing else.
bool placed_maps_unmapped_exactly();

// The rings set up since the last reset.
int rings_opened();

// The files that the program opened ahead, from what it had looked at, since the last reset.
const std::vector<std::string>& reopened();

// What a read call asked for: where its bytes were to land, how many, and from where.
struct read_call {
    std::uintptr_t address; // the buffer given
    std::size_t count;      // the bytes asked for
    off_t offset;           // the file offset it read from; -1 for a pipe
    off_t file_size;        // the size of the file read, at the call
};

// Every read call since the last reset, in order.
const std::vector<read_call>& reads_asked();

// Runs change once, after the first read of a file larger than a block: the scan then holds
// that block as it was read.
void after_first_block(plan& faults, std::function<void()> change);

// A fresh directory holding files as the working directory, with the plan reset; the previous
// working directory comes back at the end.
class in_directory {
  public:
    explicit in_directory(const test_support::file_list& files) {
        reset();
        test_support::make_files(directory_.path(), files);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_.path());
    }
    ~in_directory() { std::filesystem::current_path(previous_); }
    in_directory(const in_directory&) = delete;
    in_directory& operator=(const in_directory&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return directory_ / name; }

  private:
    test_support::temp_directory directory_;
    std::filesystem::path previous_;
};

} // namespace fault
