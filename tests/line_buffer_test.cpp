// The buffer a listed file is read into, down to a capacity of one byte.
#include "lorvane/line_buffer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using lorvane::line_buffer;
using runtime::file_handle;

std::string held(const line_buffer& buffer) {
    return std::string(buffer.data() + buffer.start(), buffer.end() - buffer.start());
}

// A file of the given bytes, open for reading, and a buffer restarted at its first byte.
struct buffered_file {
    test_support::temp_directory directory;
    file_handle file;
    line_buffer buffer;
    buffered_file(const std::string& bytes, std::size_t capacity, std::size_t alignment)
        : buffer(capacity, alignment) {
        const std::string path = (directory / "f").string();
        test_support::write_file(path, bytes);
        runtime::open(file, path);
        buffer.restart();
    }
};

// Reads the file through the buffer, keeping nothing, and gives back what passed through.
std::string read_through(line_buffer& buffer, file_handle& file) {
    std::string bytes;
    buffer.restart();
    while (!buffer.input_ended()) {
        if (!buffer.fill(file)) {
            continue;
        }
        bytes += held(buffer);
        buffer.keep_from(buffer.end());
    }
    return bytes;
}

TEST(line_buffer, at_capacity_one_reads_a_byte_at_a_time_and_loses_none) {
    const std::string bytes = "ab\n\ncd";
    buffered_file opened(bytes, 1, 1);
    line_buffer& buffer = opened.buffer;
    file_handle& file = opened.file;
    std::string seen;
    std::uint64_t offset = 0;
    while (!buffer.input_ended()) {
        ASSERT_EQ(buffer.start(), 0u);
        ASSERT_EQ(buffer.offset(), offset);
        buffer.fill(file);
        ASSERT_LE(buffer.end(), 1u);
        seen += held(buffer);
        offset += buffer.end();
        buffer.keep_from(buffer.end());
    }
    EXPECT_EQ(seen, bytes);
}

TEST(line_buffer, grows_for_a_held_line_and_goes_back_once_the_rest_fits) {
    buffered_file opened("abcdefg\nh", 1, 1);
    line_buffer& buffer = opened.buffer;
    file_handle& file = opened.file;
    while (buffer.fill(file) && buffer.full()) {
        buffer.grow(); // each byte keeps its index
    }
    EXPECT_EQ(buffer.capacity(), 16u);
    EXPECT_EQ(held(buffer), "abcdefg\nh");
    buffer.keep_from(8);
    EXPECT_EQ(buffer.capacity(), 1u);
    EXPECT_EQ(held(buffer), "h");
    EXPECT_EQ(buffer.offset(), 8u);
}

TEST(line_buffer, what_is_kept_moves_to_the_index_of_its_offset) {
    buffered_file opened("0123456789abcdefghij", 8, 4);
    line_buffer& buffer = opened.buffer;
    file_handle& file = opened.file;
    buffer.fill(file);
    ASSERT_EQ(held(buffer), "01234567");
    buffer.no_line_feed_before(7);
    buffer.keep_from(5); // offset 5: index 1 of 4
    EXPECT_EQ(buffer.start(), 1u);
    EXPECT_EQ(buffer.offset(), 5u);
    EXPECT_EQ(held(buffer), "567");
    EXPECT_EQ(buffer.line_feed_free(), 3u); // what was known free stays known
    buffer.fill(file);                      // lands at index 4, offset 8, up to capacity
    EXPECT_EQ(held(buffer), "56789ab");
    buffer.drop_to(7);
    EXPECT_EQ(buffer.offset(), 11u);
    EXPECT_EQ(held(buffer), "b");
    buffer.keep_from(buffer.start()); // offset 11: index 3
    EXPECT_EQ(buffer.start(), 3u);
    EXPECT_EQ(held(buffer), "b");
    EXPECT_EQ(read_through(buffer, file), "cdefghij");
}

// A read into no room would give nothing, which is how a file's end looks.
// A block read ahead that holds its file whole is searched where it was read; one that does
// not is read on through the buffer. restart brings the normal buffer back.
TEST(line_buffer, searches_a_whole_block_read_ahead_where_it_was_read) {
    struct block_case {
        const char* title;
        std::string file;
        std::size_t read; // the bytes the block was given
        bool whole;
    };
    const std::vector<block_case> cases = {
        {"a small file whole", "one\ntwo\n", 8, true},
        {"an empty file", "", 0, true},
        {"the first block of a larger file", std::string(8192, 'x'), 4096, false},
    };
    for (const block_case& c : cases) {
        buffered_file opened(c.file, 64, 8);
        runtime::read_ahead block{line_buffer::room_for(4096), 4096, c.read};
        std::copy(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.read),
                  block.bytes.get());
        const char* room = block.bytes.get();
        opened.file.input().take_read_ahead(std::move(block));
        runtime::read_ahead whole = opened.file.input().take_whole_block();
        EXPECT_EQ(whole.bytes.get(), c.whole ? room : nullptr) << c.title;
        if (!c.whole) {
            continue;
        }
        opened.buffer.adopt(std::move(whole));
        EXPECT_EQ(opened.buffer.data(), room) << c.title;
        EXPECT_TRUE(opened.buffer.input_ended()) << c.title;
        EXPECT_EQ(held(opened.buffer), c.file) << c.title;
        opened.buffer.restart();
        EXPECT_EQ(opened.buffer.capacity(), opened.buffer.normal_capacity()) << c.title;
        EXPECT_NE(opened.buffer.data(), room) << c.title;
    }
}

TEST(line_buffer, a_full_buffer_is_not_read) {
    buffered_file opened("abcdef", 4, 4);
    line_buffer& buffer = opened.buffer;
    file_handle& file = opened.file;
    ASSERT_TRUE(buffer.fill(file));
    ASSERT_TRUE(buffer.full());
    EXPECT_FALSE(buffer.fill(file));
    EXPECT_FALSE(buffer.input_ended());
    EXPECT_EQ(held(buffer), "abcd");
    buffer.keep_from(buffer.end());
    EXPECT_EQ(read_through(buffer, file), "ef");
}

// A pipe has no size: only a read of nothing ends it, however short the reads before. Each
// part is written once the one before has been read, so that each read is short.
TEST(line_buffer, a_pipe_ends_only_at_a_read_of_nothing) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        for (const char* part : {"ab", "c", "\nd"}) {
            EXPECT_GT(write(ends[1], part, std::char_traits<char>::length(part)), 0);
            int unread = 1;
            for (int wait = 0; wait < 10000 && unread > 0; ++wait) {
                ASSERT_EQ(ioctl(ends[1], FIONREAD, &unread), 0);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        close(ends[1]);
    });
    file_handle file = runtime::attach(ends[0], runtime::file_mode::in_file, "pipe");
    line_buffer buffer(4, 2);
    EXPECT_EQ(read_through(buffer, file), "abc\nd");
    writer.join();
}

// The invariants are asserted in debug builds, which make test-asan runs.
TEST(line_buffer_invariants, are_checked_in_debug_builds) {
#ifdef NDEBUG
    GTEST_SKIP() << "a release build has no assertions; make test-asan runs this in a debug build";
#endif
    buffered_file opened("abc", 4, 2);
    line_buffer& buffer = opened.buffer;
    file_handle& file = opened.file;
    buffer.fill(file);
    EXPECT_DEATH(buffer.drop_to(buffer.end() + 1),
                 "Assertion .start_ <= from && from <= end_. failed");
    EXPECT_DEATH(buffer.no_line_feed_before(buffer.end() + 1), "Assertion .to <= end_. failed");
    EXPECT_DEATH(
        line_buffer(4, 3),
        "Assertion .alignment_ != 0 && \\(alignment_ & \\(alignment_ - 1\\)\\) == 0. failed");
}

} // namespace
