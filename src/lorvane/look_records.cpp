// The records of the names read ahead and what their stages add up to.
#include "look_records.hpp"

#include "line_buffer.hpp"

#include <cassert>
#include <memory>
#include <new>
#include <utility>

namespace lorvane {

record* look_records::find(std::uint64_t tag) {
    // Tags are unsigned, so a tag before the front wraps to a huge number and this one comparison
    // rejects both sides: with first_tag_ 10 and three records, tag 12 gives index 2, while 9 and
    // 13 give nullptr.
    return tag - first_tag_ < records_.size() ? &records_[tag - first_tag_] : nullptr;
}

void look_records::add(std::string name) {
    name_bytes_ += name.size();
    records_.emplace_back().name = std::move(name);
}

void look_records::pop_front() {
    const record& front = records_.front();
    // looked_ is not adjusted here, so a front record still in looked would leave the count one
    // too high.
    assert(!in_flight(front.at) && front.at != stage::looked);
    room_ -= front.block.asked;
    name_bytes_ -= front.name.size();
    records_.pop_front();
    // looks_from_ is an index, so it shifts down with the records, stopping at 0.
    looks_from_ -= looks_from_ > 0 ? 1 : 0;
    ++first_tag_;
}

void look_records::clear(std::uint64_t tag) {
    for (record& listed : records_) {
        assert(!in_flight(listed.at));
        // Letting go of each record brings looked_ and room_ back to 0, which is why only the
        // other sums are reset below.
        let_go(listed);
    }
    records_.clear();
    name_bytes_ = looks_from_ = 0;
    first_tag_ = tag;
}

void look_records::move(record& listed, stage to) {
    [[maybe_unused]] const stage from = listed.at;
    assert((from == stage::named && to == stage::looking) ||
           (from == stage::looking && to == stage::looked) ||
           (from == stage::looked && (to == stage::reading || to == stage::ready)) ||
           (from == stage::reading && to == stage::ready) ||
           (in_flight(from) && to == stage::dropped));
    // Leaving looked takes one off and entering it adds one; a move to dropped leaves the room
    // counted until let_go.
    looked_ -= listed.at == stage::looked ? 1 : 0;
    looked_ += to == stage::looked ? 1 : 0;
    listed.at = to;
}

void look_records::let_go(record& listed) {
    looked_ -= listed.at == stage::looked ? 1 : 0;
    room_ -= listed.block.asked;
    listed.descriptor.reset();
    listed.block = {};
    listed.at = stage::named;
    listed.why = turn_reason::none;
    listed.cached_only = false;
    // This record is named again and may lie before looks_from_, so the looks start over from the
    // front.
    looks_from_ = 0;
}

void look_records::leave_to_its_turn(record& listed, turn_reason why) {
    let_go(listed);
    // Set after let_go, which puts the record back to named with no reason.
    listed.at = stage::at_turn;
    listed.why = why;
}

bool look_records::give_room(record& listed, std::size_t asked) {
    try {
        // Allocated before anything is counted, so a failure leaves room_ and asked as they were.
        listed.block.bytes = line_buffer::room_for(asked);
    } catch (const std::bad_alloc&) {
        return false;
    }
    listed.block.asked = asked;
    room_ += asked;
    return true;
}

void look_records::take_back_room(record& listed) {
    room_ -= listed.block.asked;
    listed.block = {};
}

runtime::read_ahead look_records::hand_over_block() {
    room_ -= records_.front().block.asked;
    // The emptied block has asked 0, so pop_front does not subtract the same room twice.
    return std::exchange(records_.front().block, {});
}

std::string look_records::hand_over_name() {
    name_bytes_ -= records_.front().name.size();
    return std::exchange(records_.front().name, {});
}

std::size_t look_records::holding(std::size_t at) const {
    std::size_t held = 0;
    for (; at < records_.size(); ++at) {
        // A record with both a descriptor and a request counts once.
        held += records_[at].descriptor.is_open() || in_flight(records_[at].at) ? 1 : 0;
    }
    return held;
}

void look_records::check() const {
#ifndef NDEBUG
    std::size_t looked = 0;
    std::size_t room = 0;
    std::size_t names = 0;
    for (const record& listed : records_) {
        looked += listed.at == stage::looked ? 1 : 0;
        room += listed.block.asked;
        names += listed.name.size();
        // A read's room is the ring's while it is in flight.
        assert(listed.at != stage::reading || (listed.block.asked > 0 && !listed.block.bytes));
    }
    assert(looked == looked_ && room == room_ && names == name_bytes_);
    for (std::size_t at = 0; at < looks_from_ && at < records_.size(); ++at) {
        assert(records_[at].at != stage::named);
    }
#endif
}

} // namespace lorvane
