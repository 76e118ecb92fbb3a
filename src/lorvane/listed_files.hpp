// The names of the list, and each named file opened at its turn, the next ones read ahead.
#pragma once

#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"
#include "runtime_services/unbounded.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace lorvane {

// The names of an open list in list order, and each named file opened at its turn, as
// runtime::open opens it. While files come from the page cache, they are opened and read at
// their turn. Once a file's first read finds its pages missing, and where the system gives a
// ring and the list is a regular file, the regular files among the next names are looked at,
// opened and their first block read by the kernel while earlier files are searched, until as
// many files in a row are found cached as are read ahead. FIFOs, devices and sockets are
// opened at their turn only. Once a look or an open has failed, nothing after it is opened
// ahead.
class listed_files {
  public:
    explicit listed_files(runtime::file_handle& list);
    ~listed_files();
    listed_files(const listed_files&) = delete;
    listed_files& operator=(const listed_files&) = delete;

    // The next name of the list into name; false at its end. A failure to read the list is
    // raised when the name it would have given is reached.
    bool next(runtime::unbounded_string& name);

    // Opens the name that next gave into file, as runtime::open would.
    void open(runtime::file_handle& file);

  private:
    enum class stage { named, opening, reading, opened, at_turn };
    struct entry {
        std::string name;
        stage at = stage::named;
        std::uint64_t size = 0; // as the look found it
        int descriptor = -1;
        runtime::read_ahead block;
        bool cached_only = false; // its read takes only what the page cache holds
        int retries = 0;          // completions that asked for a request again
    };

    void read_names();
    void start_looks();
    void submit(bool wait);
    void take_completions();
    void complete(entry& listed, std::uint64_t tag, int result);
    void read_first_block(entry& listed, std::uint64_t tag);
    void requeue(entry& listed, bool queued);
    void fail_from(std::uint64_t tag);
    void drop(entry& listed);
    void fall_back();
    entry* find(std::uint64_t tag);

    runtime::file_handle& list_;
    runtime::system_calls::ring* ring_ = nullptr;
    std::size_t names_ahead_ = 0;   // how many names are read and looked at ahead
    bool may_read_ahead_ = false;   // the list and the limits allow it, and no ring failed
    bool reading_ahead_ = false;    // files are missing from the cache: names are read ahead
    std::size_t cached_in_row_ = 0; // reads ahead in a row that found their pages cached
    runtime::file_handle* last_opened_ = nullptr; // opened at its turn, its first read probing
    std::deque<entry> ahead_;     // ahead_[0] is the name next gave last, once it has given one
    std::uint64_t first_tag_ = 0; // the tag of ahead_[0]; tags count the list's names
    bool given_ = false;          // ahead_[0] has been given
    std::size_t name_bytes_ = 0;  // bytes of the names ahead
    std::size_t read_ahead_bytes_ = 0; // room of the first blocks asked for and held
    std::size_t unsubmitted_ = 0;      // requests queued and not yet handed to the kernel
    // The first name that failed to look at or open ahead: nothing from it on is opened ahead.
    std::uint64_t failed_at_ = UINT64_MAX;
    std::exception_ptr list_failure_;    // raised once the names before it are done
    std::vector<std::uint64_t> orphans_; // opens in flight whose names opened at their turn
};

} // namespace lorvane
