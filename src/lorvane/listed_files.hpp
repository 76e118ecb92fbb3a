// The names of the list, and each named file opened at its turn, the next ones read ahead.
#pragma once

#include "look_ahead_policy.hpp"
#include "look_records.hpp"
#include "names_ahead.hpp"
#include "runtime_services/descriptor.hpp"
#include "runtime_services/request_ring.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace lorvane {

// The names of a list in list order, and each named file opened at its turn as runtime::open
// opens it. While files come from the page cache, each is opened and read at its turn. Once a
// file at its turn is found not cached, and where the list is a regular file and the system
// gives a ring, the next names are read ahead and looked at (opened O_PATH), the regular files
// among them opened and their first block read by the kernel while earlier files are
// searched, until a few files asked in a row are found cached (look_ahead_policy). FIFOs,
// devices and sockets are opened at their turn only; a failure ahead ends everything after
// it. A name sees at its turn what it would see were nothing read ahead: the list is read as
// the plain path reads it, and a name that leads into the process's own descriptors or to a
// file made when read (/proc, /sys) finds everything held ahead let go.
class listed_files {
  public:
    // list: just opened. Names are read ahead only from a file that holds them all already.
    explicit listed_files(const runtime::file_handle& list);
    ~listed_files();
    listed_files(const listed_files&) = delete;
    listed_files& operator=(const listed_files&) = delete;

    // The next name of list into name; false at its end. A failure to read the list is raised
    // at the name it would have given.
    bool next(runtime::file_handle& list, runtime::unbounded_string& name);

    // The line of the list, from 1, that holds the name next gave last.
    std::uint64_t line() const { return records_.first_tag() + 1; }

    // Opens the name that next gave into file, as runtime::open would; list is read on where a
    // file found not cached starts the look-ahead.
    void open(runtime::file_handle& list, runtime::file_handle& file);

  private:
    void advance_records();
    void take_cache_answer(runtime::cache_answer told, std::uint64_t list_bytes_left);
    bool set_up_ring(std::uint64_t list_bytes_left);
    void start_again(runtime::file_handle& list, const std::string& name);
    void read_names(runtime::file_handle& list);
    void start_looks();
    void submit_ready();
    bool wait();
    void take_completions();
    void advance(record& listed, runtime::request_ring::completion& done);
    void look_completed(record& listed, std::uint64_t tag, int result);
    void open_looked();
    void read_first_block(record& listed, std::uint64_t tag, std::size_t asked);
    void block_read(record& listed, std::uint64_t tag, int result);
    void fail(record& listed, std::uint64_t tag, int error, turn_reason why);
    void drop_from(std::uint64_t tag);
    void wait_for_requests();
    bool holds_anything() const;
    void let_go_everything();
    bool release_descriptors_ahead();
    void open_at_turn(runtime::file_handle& list, runtime::file_handle& file);
    void give_up(bool drain) noexcept;
    void check() const;

    look_ahead_policy policy_;
    std::unique_ptr<runtime::request_ring> ring_;    // set up at the first file not cached
    runtime::owned_descriptor descriptor_directory_; // what looked files are opened through
    names_ahead names_;                              // reads the names after the last record's
    look_records records_;     // records_[0] is the name next gave last, once it has given one
    bool given_ = false;       // records_[0] has been given
    bool names_ended_ = false; // the last read of names ahead met the list's end
    // The first name whose look-ahead failed: nothing after it starts until it has had its turn.
    std::uint64_t failed_at_ = UINT64_MAX;
};

} // namespace lorvane
