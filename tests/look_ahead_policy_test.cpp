// When the look-ahead works and how far, without a ring: the reach by the descriptor limit,
// warm and cold by the cache's answers, and the room of first blocks.
#include "lorvane/look_ahead_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using lorvane::look_ahead_policy;
using runtime::cache_answer;

TEST(look_ahead_policy, reaches_half_the_descriptors_left_within_its_bounds) {
    struct limit_case {
        long limit;
        bool seekable;
        std::size_t reach, batch;
        bool allowed;
    };
    const std::vector<limit_case> cases = {
        {1024, true, 128, 32, true}, {80, true, 32, 16, true}, {24, true, 4, 2, true},
        {23, true, 3, 1, false},     {10, true, 0, 1, false},  {1024, false, 128, 32, false},
    };
    for (const limit_case& c : cases) {
        const look_ahead_policy policy(c.limit, c.seekable);
        EXPECT_EQ(policy.reach(), c.reach) << c.limit;
        EXPECT_EQ(policy.batch(), c.batch) << c.limit;
        EXPECT_EQ(policy.allowed(), c.allowed) << c.limit << (c.seekable ? "" : ", a pipe");
        EXPECT_FALSE(policy.cold());
    }
}

// Every file asks until four in a row were cached, then one in sixteen; a miss sets out, and
// a cold run asks no file at its turn.
TEST(look_ahead_policy, asks_the_cache_until_it_is_warm_then_one_file_in_sixteen) {
    look_ahead_policy policy(1024, true);
    for (std::uint64_t tag = 1; tag <= 4; ++tag) {
        EXPECT_TRUE(policy.asks_at_turn(tag)) << tag;
        EXPECT_FALSE(policy.wants_to_set_out(cache_answer::cached));
    }
    for (std::uint64_t tag = 5; tag < 40; ++tag) {
        EXPECT_EQ(policy.asks_at_turn(tag), tag % 16 == 0) << tag;
    }
    EXPECT_FALSE(policy.wants_to_set_out(cache_answer::unknown));
    EXPECT_TRUE(policy.wants_to_set_out(cache_answer::missed));
    policy.set_out();
    EXPECT_TRUE(policy.cold());
    EXPECT_FALSE(policy.asks_at_turn(48));
}

// Reads ahead of cached bytes only that find them, four in a row, make the run warm again; a
// miss among them starts the count again.
TEST(look_ahead_policy, goes_warm_after_four_cached_reads_ahead_in_a_row) {
    look_ahead_policy policy(1024, true);
    ASSERT_TRUE(policy.wants_to_set_out(cache_answer::missed));
    policy.set_out();
    for (const bool cached : {true, true, true, false, true, true, true}) {
        policy.read_ahead_found(cached);
        EXPECT_TRUE(policy.cold());
    }
    policy.read_ahead_found(true);
    EXPECT_FALSE(policy.cold());
    EXPECT_TRUE(policy.allowed());
    EXPECT_TRUE(policy.reads_cached_only(32) && !policy.reads_cached_only(33));
}

TEST(look_ahead_policy, narrows_to_half_of_what_was_held_and_stops_below_four) {
    look_ahead_policy policy(1024, true);
    ASSERT_TRUE(policy.wants_to_set_out(cache_answer::missed));
    policy.set_out();
    policy.narrow(20);
    EXPECT_EQ(policy.reach(), 10u);
    EXPECT_EQ(policy.batch(), 5u);
    EXPECT_TRUE(policy.cold());
    policy.narrow(30); // never wider again
    EXPECT_EQ(policy.reach(), 10u);
    policy.narrow(7);
    EXPECT_EQ(policy.reach(), 3u);
    EXPECT_FALSE(policy.allowed() || policy.cold());
    EXPECT_FALSE(policy.wants_to_set_out(cache_answer::missed));
}

TEST(look_ahead_policy, a_system_that_cannot_tell_what_is_cached_ends_it) {
    look_ahead_policy policy(1024, true);
    EXPECT_FALSE(policy.wants_to_set_out(cache_answer::refused));
    EXPECT_FALSE(policy.allowed());
    EXPECT_FALSE(policy.asks_at_turn(16));
}

// A poller where 512 names or more are left, counted from the list's bytes left at the mean
// length of the names read ahead (here 9 bytes and a line feed), and the process may run on
// two CPUs or more, which is asked only where the names are enough.
int one_cpu() {
    return 1;
}
int two_cpus() {
    return 2;
}
int not_to_be_asked() {
    ADD_FAILURE() << "the CPUs were asked for a short list";
    return 2;
}

TEST(look_ahead_policy, asks_for_a_poller_only_where_enough_names_are_left) {
    EXPECT_TRUE(look_ahead_policy::wants_poller(512 * 10, 4, 36, two_cpus));
    EXPECT_FALSE(look_ahead_policy::wants_poller(100000, 4, 36, one_cpu));
    EXPECT_FALSE(look_ahead_policy::wants_poller(511 * 10, 4, 36, not_to_be_asked));
    EXPECT_FALSE(look_ahead_policy::wants_poller(0, 1, 9, not_to_be_asked));
}

// Without a poller the reach is 64 at most, and never wider than the descriptors allowed.
TEST(look_ahead_policy, reaches_less_far_without_a_poller) {
    for (const auto& [limit, reach] : {std::pair{1024L, 64u}, {80L, 32u}}) {
        look_ahead_policy policy(limit, true);
        policy.without_poller();
        EXPECT_EQ(policy.reach(), reach) << limit;
        EXPECT_EQ(policy.batch(), reach / 2) << limit;
    }
}

// A first block is the file whole and one byte more, in pages, within 128 KiB; 6 MiB ahead in
// all.
TEST(look_ahead_policy, sizes_first_blocks_in_pages_within_their_caps) {
    const std::size_t page = 4096;
    const std::vector<std::pair<std::uint64_t, std::size_t>> sizes = {
        {0, page},
        {page - 1, page},
        {page, 2 * page},
        {128 << 10, 128 << 10},
        {1ull << 30, 128 << 10},
    };
    for (const auto& [size, asked] : sizes) {
        EXPECT_EQ(look_ahead_policy::first_block_bytes(size), asked) << size;
    }
    EXPECT_TRUE(look_ahead_policy::fits_ahead((6 << 20) - page, page));
    EXPECT_FALSE(look_ahead_policy::fits_ahead((6 << 20) - page + 1, page));
}

} // namespace
