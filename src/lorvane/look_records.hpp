// The records of the names read ahead, in list order from the one at its turn, each in one
// stage, and what their stages add up to: the records looked at and not yet opened, the room
// of their first blocks, and the bytes of their names.
#pragma once

#include "file_stamp.hpp"
#include "runtime_services/descriptor.hpp"
#include "runtime_services/input_file.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace lorvane {

// A record's stages. looking and reading each have one request in flight; dropped has one that
// is let go when it completes.
//   named --> looking --> looked --> reading --> ready --> handed over at its turn
//     |          |          |           |          |
//     +----------+----------+-----------+----------+--> at_turn: opened by name
//                |                      |
//                +----------------------+--> dropped --> named, once its request completes
enum class stage { named, looking, looked, reading, ready, at_turn, dropped };

inline bool in_flight(stage at) {
    return at == stage::looking || at == stage::reading || at == stage::dropped;
}

// Why a record waits for its turn: its look or read failed; it leads into the process's own
// state or to a file made when read; it is not a regular file; it changed lately; or the queue
// or the memory allowed had no room for it.
enum class turn_reason { none, failed, own_state, not_regular, changed_lately, given_up };

// One listed name and what has been done ahead of its turn.
struct record {
    std::string name;
    stage at = stage::named;
    turn_reason why = turn_reason::none;  // at_turn's
    runtime::owned_descriptor descriptor; // O_PATH once looked at, then open for reading
    runtime::read_ahead block;            // its first block: asked is 0 until room is given,
                                          // which the ring holds while the read is in flight
    file_stamp stamp;                     // what its look found, once looked
    bool cached_only = false;             // its read takes only what the page cache holds
};

// Invariants: looked, room and name_bytes are what the records add up to; no record before
// looks_from is named.
class look_records {
  public:
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    record& operator[](std::size_t at) { return records_[at]; }
    const record& operator[](std::size_t at) const { return records_[at]; }
    record& front() { return records_.front(); }
    // The tag of the front record; tags count the list's names from 0.
    std::uint64_t first_tag() const { return first_tag_; }
    // The record of tag, or nullptr.
    record* find(std::uint64_t tag);

    // A name read after the last record's.
    void add(std::string name);
    // The front record has had its turn; it has no request in flight.
    void pop_front();
    // Every record goes, none in flight; the next added is tag's.
    void clear(std::uint64_t tag);

    // The one move of a record to its next stage: named to looking, looking to looked, looked
    // to reading or ready, reading to ready, and any in flight to dropped.
    void move(record& listed, stage to);
    // The record lets go of its descriptor and its room, and is named again, or opens at its
    // turn for why.
    void let_go(record& listed);
    void leave_to_its_turn(record& listed, turn_reason why);
    // Gives the record room of asked bytes for its first block; false where memory is short.
    bool give_room(record& listed, std::size_t asked);
    // The room given goes again.
    void take_back_room(record& listed);
    // The front record's block, handed over with its room.
    runtime::read_ahead hand_over_block();
    // The front record's name, handed over to the file it names: the record keeps none.
    std::string hand_over_name();

    // The records from at on that hold a descriptor or have a request in flight.
    std::size_t holding(std::size_t at) const;

    std::size_t looked() const { return looked_; }
    std::size_t room() const { return room_; }
    std::size_t name_bytes() const { return name_bytes_; }
    // ahead[0, looks_from) holds no named record; the looks start there.
    std::size_t looks_from() const { return looks_from_; }
    void looks_done_to(std::size_t at) { looks_from_ = at; }

    void check() const;

  private:
    std::deque<record> records_;
    std::uint64_t first_tag_ = 0;
    std::size_t looked_ = 0;
    std::size_t room_ = 0;
    std::size_t name_bytes_ = 0;
    std::size_t looks_from_ = 0;
};

} // namespace lorvane
