// The names of the list, and each named file opened at its turn, the next ones read ahead.
#pragma once

#include "file_stamp.hpp"
#include "look_ahead_policy.hpp"
#include "names_ahead.hpp"
#include "runtime_services/descriptor.hpp"
#include "runtime_services/request_ring.hpp"
#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace lorvane {

// The names of a list in list order, and each named file opened at its turn as runtime::open
// opens it. While files come from the page cache, each is opened and read at its turn. Once a
// file at its turn is found not cached, and where the list is a regular file and the system
// gives a ring, the next names are read ahead and looked at (opened O_PATH), the regular files
// among them opened and their first block read by the kernel while earlier files are
// searched, until a few files asked in a row are found cached. FIFOs, devices and sockets are
// opened at their turn only; a failure ahead ends everything after it. A name sees at its turn
// what it would see were nothing read ahead: the list is read as the plain path reads it, and
// a name that leads into the process's own descriptors or to a file made when read (/proc,
// /sys) finds everything held ahead let go.
class listed_files {
  public:
    // list: just opened. Names are read ahead only from a file that holds them all already.
    explicit listed_files(const runtime::file_handle& list);
    ~listed_files();
    listed_files(const listed_files&) = delete;
    listed_files& operator=(const listed_files&) = delete;

    // The next name of list into name; false at its end. A failure to read the list is raised
    // when the name it would have given is reached.
    bool next(runtime::file_handle& list, runtime::unbounded_string& name);

    // The line of the list, from 1, that holds the name next gave last.
    std::uint64_t line() const { return first_tag_ + 1; }

    // Opens the name that next gave into file, as runtime::open would; list is read on where a
    // file found not cached starts the look-ahead.
    void open(runtime::file_handle& list, runtime::file_handle& file);

  private:
    // A record's stages; each of looking and reading has one request in flight.
    //   named --> looking --> looked --> reading --> ready --> handed over at its turn
    //     |          |          |           |          |
    //     +----------+----------+-----------+----------+--> at_turn: opened by name
    enum class stage { named, looking, looked, reading, ready, at_turn };
    static bool in_flight(stage at) { return at == stage::looking || at == stage::reading; }
    // Why a record waits for its turn: its look or read failed; it leads into the process's own
    // state or to a file made when read; it is not a regular file; it changed lately; or the
    // queue or the memory allowed had no room for it.
    enum class turn_reason { none, failed, own_state, not_regular, changed_lately, given_up };

    // One listed name and what has been done ahead of its turn.
    struct record {
        std::string name;
        stage at = stage::named;
        runtime::owned_descriptor descriptor; // O_PATH once looked at, then open for reading
        runtime::read_ahead block;            // its first block, once asked for; asked is 0
                                              // until room is given, which the ring holds
                                              // while the read is in flight
        file_stamp stamp;                     // what its look found, once looked
        bool cached_only = false;             // its read takes only what the page cache holds
        bool dropped = false;                 // its request in flight is let go when it ends
        turn_reason why = turn_reason::none;  // set at_turn
    };

    void take_cache_answer(runtime::cache_answer first_read);
    void advance_records();
    bool set_up_ring();
    void start_again(runtime::file_handle& list, const std::string& name);
    void read_names(runtime::file_handle& list);
    void start_looks();
    void submit_ready();
    bool wait();
    void take_completions();
    void advance(record& listed, runtime::request_ring::completion& done);
    void look_completed(record& listed, std::uint64_t tag, int result);
    void block_read(record& listed, std::uint64_t tag, int result, bool missed_cache);
    void open_looked();
    void read_first_block(record& listed, std::uint64_t tag);
    bool queue(record& listed, std::uint64_t tag);
    void fail(record& listed, std::uint64_t tag, int error, turn_reason why);
    void drop_from(std::uint64_t tag);
    void wait_for_requests();
    void let_go(record& listed);
    void leave_to_its_turn(record& listed, turn_reason why);
    bool holds_anything() const;
    void let_go_everything();
    bool release_descriptors_ahead();
    void narrow_reach();
    bool still_the_same(const record& listed, struct stat& now) const;
    void open_at_turn(runtime::file_handle& list, runtime::file_handle& file,
                      const record& current);
    void open_by_name(runtime::file_handle& file, const record& current);
    void give_up(bool drain) noexcept;
    record* find(std::uint64_t tag);
    void check() const;

    look_ahead_policy policy_;
    std::unique_ptr<runtime::request_ring> ring_;    // set up at the first file not cached
    runtime::owned_descriptor descriptor_directory_; // what looked files are opened through
    names_ahead names_;                              // reads the names after ahead_'s last
    std::deque<record> ahead_;    // ahead_[0] is the name next gave last, once it has given one
    std::uint64_t first_tag_ = 0; // the tag of ahead_[0]; tags count the list's names
    bool given_ = false;          // ahead_[0] has been given
    std::size_t name_bytes_ = 0;  // bytes of the names ahead
    std::size_t read_ahead_bytes_ = 0; // room of the first blocks asked for and held
    std::size_t looked_ = 0;           // records looked at and not yet opened
    std::size_t looks_from_ = 0;       // ahead_[0, looks_from_) holds no named record
    bool names_ended_ = false;         // the last read of names ahead met the list's end
    // The first name whose look-ahead failed: nothing after it starts until it has had its turn.
    std::uint64_t failed_at_ = UINT64_MAX;
};

} // namespace lorvane
