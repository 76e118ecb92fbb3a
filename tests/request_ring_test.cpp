// The request ring on the kernel's own ring: looks and reads come back with their tags and
// results, nothing goes to the kernel before a batch is queued, and a ring the system refuses
// is none. Run alone: the refusal is the whole system's for a moment.
#include "runtime_services/request_ring.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using runtime::request_ring;

// A ring, or the test skipped where the system gives none.
#define OPEN_RING(name, depth, poller)                                                             \
    std::unique_ptr<request_ring> name = request_ring::open(depth, poller);                        \
    if (!name) {                                                                                   \
        GTEST_SKIP() << "the kernel gives no io_uring here: " << std::strerror(errno);             \
    }

// Every completion of the requests in flight, by tag.
std::map<std::uint64_t, request_ring::completion> all_completions(request_ring& ring) {
    std::map<std::uint64_t, request_ring::completion> done;
    while (ring.in_flight() > 0) {
        EXPECT_TRUE(ring.wait());
        request_ring::completion one;
        while (ring.next(one)) {
            done[one.tag] = std::move(one);
        }
    }
    return done;
}

// Each test runs on a ring whose requests the program hands to the kernel, and on one whose
// requests a kernel thread takes (a poller).
class both_rings : public testing::TestWithParam<bool> {};

TEST_P(both_rings, give_looks_and_reads_back_with_their_tags) {
    const test_support::temp_directory directory;
    const std::string file = (directory / "file").string();
    test_support::write_file(file, "twelve bytes");
    OPEN_RING(ring, 8, GetParam());
    const int reading = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    const std::string magic = "/proc/self/fd/" + std::to_string(reading);
    runtime::aligned_bytes room = runtime::allocate_aligned(4096);
    ASSERT_TRUE(ring->look(file.c_str(), 7));
    ASSERT_TRUE(ring->look(magic.c_str(), 8));
    ASSERT_TRUE(ring->read(reading, room, 4096, false, 9));
    EXPECT_FALSE(room) << "the room is the ring's while the read is in flight";
    EXPECT_EQ(ring->in_flight(), 3u);
    std::map<std::uint64_t, request_ring::completion> done = all_completions(*ring);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_GE(done[7].result, 0) << "the look: a descriptor";
    ::close(done[7].result);
    EXPECT_EQ(done[8].result, -ELOOP) << "a magic link of /proc is not passed";
    ASSERT_EQ(done[9].result, 12);
    ASSERT_TRUE(done[9].room);
    EXPECT_EQ(std::string(done[9].room.get(), 12), "twelve bytes");
    ::close(reading);
}

// Requests queued short of a batch stay with the program; once the batch is there, or asked
// for at once, the kernel has them.
TEST_P(both_rings, hand_the_kernel_a_batch_at_a_time) {
    const test_support::temp_directory directory;
    test_support::write_file(directory / "file", "");
    const std::string file = (directory / "file").string();
    OPEN_RING(ring, 8, GetParam());
    for (std::uint64_t tag = 0; tag < 3; ++tag) {
        ASSERT_TRUE(ring->look(file.c_str(), tag));
    }
    ASSERT_TRUE(ring->submit(4));
    ::usleep(20000); // what the kernel had would have completed by now
    request_ring::completion one;
    EXPECT_FALSE(ring->next(one)) << "a request went to the kernel short of a batch";
    ASSERT_TRUE(ring->submit(1));
    std::map<std::uint64_t, request_ring::completion> done = all_completions(*ring);
    EXPECT_EQ(done.size(), 3u);
    for (auto& [tag, completion] : done) {
        EXPECT_GE(completion.result, 0) << tag;
        ::close(completion.result);
    }
}

INSTANTIATE_TEST_SUITE_P(request_ring, both_rings, testing::Bool(),
                         [](const auto& info) { return info.param ? "poller" : "handed_over"; });

// With io_uring disabled for every process (kernel.io_uring_disabled), no ring is given, and
// the caller reads at each file's turn.
TEST(request_ring, is_none_where_the_system_refuses_rings) {
    const char* const setting = "/proc/sys/kernel/io_uring_disabled";
    std::string before;
    if (geteuid() != 0 || !std::getline(std::ifstream(setting), before)) {
        GTEST_SKIP() << "needs root and a kernel with " << setting;
    }
    std::ofstream(setting) << "2\n";
    std::string now;
    if (!std::getline(std::ifstream(setting), now) || now != "2") {
        GTEST_SKIP() << setting << " cannot be set here";
    }
    const std::unique_ptr<request_ring> refused = request_ring::open(8, true);
    const int error = errno;
    std::ofstream(setting) << before << "\n";
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(error, EPERM);
}

// With no memory that may be locked (RLIMIT_MEMLOCK 0), a kernel that charges the ring to it
// refuses the ring, and one that charges the memory cgroup (Linux 5.12 on) gives one that
// works: either way the caller is told, and reads at each file's turn when refused.
TEST(request_ring, is_none_or_works_with_no_lockable_memory) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &none), 0);
    std::unique_ptr<request_ring> ring = request_ring::open(8, false);
    const int error = errno;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &before), 0);
    if (!ring) {
        EXPECT_TRUE(error == ENOMEM || error == EPERM) << std::strerror(error);
        return;
    }
    const test_support::temp_directory directory;
    test_support::write_file(directory / "file", "");
    const std::string file = (directory / "file").string();
    ASSERT_TRUE(ring->look(file.c_str(), 1));
    std::map<std::uint64_t, request_ring::completion> done = all_completions(*ring);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_GE(done[1].result, 0);
    ::close(done[1].result);
}

} // namespace
