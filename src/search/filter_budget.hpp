// What the candidate filter may spend within one file, and when Two-Way takes over from it.
#pragma once

#include <cstddef>

namespace search {

// A failed check costs its bytes and an overhead, the call and the branches that miss; the
// filter earns checked_per_byte for each place it passes. It pays while checks are rarer than
// one every eight places that fail at once: a text built to pass the probes at one place in four
// (the filter losing slowly, for ever) ran 6x slower than grep -F at an overhead of 16, and is
// handed to Two-Way at 32.
constexpr std::size_t checked_per_byte = 4;
constexpr std::size_t check_overhead = 32;
// What the filter may spend when it is tried again, before its places earn more.
constexpr std::size_t check_allowance = 256;
// The most credit kept: a long run of good text buys at most a few stretches of bad.
constexpr std::size_t most_credit = checked_per_byte << 16;
// Two-Way's stretches: the first as long as a burst of near misses may last, the longest a
// sixteenth of a 256 MiB line, so that the filter is still tried again there.
constexpr std::size_t first_stretch = std::size_t{64} << 10;
constexpr std::size_t most_stretch = std::size_t{16} << 20;

// The filter's budget, kept across the searches of one file so that a hit does not start it
// afresh. Out of credit, Two-Way searches a stretch of places; the filter is then tried again
// with check_allowance. A stretch doubles each time the filter fails again within one, and
// starts at first_stretch again once the filter has lasted one. The filter's loop keeps its
// spending in registers and settles it here when it stops.
// Invariant: credit <= most_credit, first_stretch <= stretch <= most_stretch.
class filter_budget {
  public:
    // The filter may spend this much on failed checks once it has passed places more.
    std::size_t credit_after(std::size_t places) const {
        return credit_ + checked_per_byte * places;
    }

    // What a failed check that matched matched bytes costs.
    static std::size_t check_cost(std::size_t matched) { return matched + check_overhead; }

    // The filter stopped, having passed places and spent spent, within its credit_after(places).
    void settle(std::size_t places, std::size_t spent) {
        const std::size_t left = credit_after(places) - spent;
        credit_ = left < most_credit ? left : most_credit;
        filtered_ += places;
    }

    // The filter ran out of credit: Two-Way takes the next stretch, longer when the filter failed
    // again within the last one.
    void start_stretch() {
        stretch_ = filtered_ >= stretch_         ? first_stretch
                   : 2 * stretch_ < most_stretch ? 2 * stretch_
                                                 : most_stretch;
        two_way_left_ = stretch_;
    }

    // Places Two-Way still searches before the filter is tried again.
    std::size_t two_way_left() const { return two_way_left_; }

    // Two-Way searched places of its stretch; at the stretch's end the filter is tried again,
    // with a new allowance and its progress counted afresh.
    void two_way_searched(std::size_t places) {
        two_way_left_ -= places < two_way_left_ ? places : two_way_left_;
        if (two_way_left_ == 0) {
            credit_ = check_allowance;
            filtered_ = 0;
        }
    }

    std::size_t stretch() const { return stretch_; }

  private:
    std::size_t credit_ = check_allowance; // what the filter may still spend
    std::size_t two_way_left_ = 0; // places Two-Way searches before the filter is tried again
    std::size_t stretch_ = first_stretch; // the last stretch Two-Way was given
    std::size_t filtered_ = 0;            // places the filter passed since it was tried again
};

} // namespace search
