// Faults met while a long hit line is written: its start read again from the file, the rest
// read on. Each ends whole, or as a said failure that names the cut line and forges none.
#include "fault_plan.hpp"
#include "lorvane/block_scan.hpp"
#include "lorvane/entry.hpp"
#include "lorvane/line_buffer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Random letters, so that bytes read back from the wrong offset differ.
std::string letters(std::size_t count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(count, 'x');
    for (char& byte : bytes) {
        byte = "acdefghijk"[random() % 10];
    }
    return bytes;
}

// The scan's buffer for a short pattern, which the first read of a file fills.
std::size_t normal_capacity() {
    return lorvane::line_buffer::for_blocks(lorvane::block_scanner::default_block_size, 4)
        .normal_capacity();
}

// Line 2 is longer than a block and holds its one hit in the second block, so that its start
// is read again; a short line 3 follows.
const std::string long_line = letters(3 << 19, 1) + "bolt" + letters(1 << 20, 2);
const std::string big = "first\n" + long_line + "\nbolt after\n";
const std::string hit_start = "\nIn big\n          2:";

// The long line's start is read again in parts, up to where the buffer kept its last bytes:
// the first read fills the buffer, and the pattern's length less one is kept to meet the next
// block.
constexpr off_t line_start = 6;
constexpr auto part_size = static_cast<off_t>(lorvane::block_scanner::copy_block_size);
const off_t read_again_end = static_cast<off_t>(normal_capacity()) - 3;

// Writes a line feed at offset once the first block has been read, where the scan saw none.
std::function<void(fault::plan&)> forged_line_feed_at(off_t offset) {
    return [offset](fault::plan& p) {
        fault::after_first_block(p, [offset] {
            const int file = ::open("big", O_WRONLY);
            EXPECT_EQ(pwrite(file, "\n", 1, offset), 1);
            ::close(file);
        });
    };
}

const std::string changed =
    "lorvane: big: the file changed while it was read (the report ends inside line 2)\n";

struct long_line_case {
    const char* title;
    std::function<void(fault::plan&)> arrange;
    int expected_status;
    std::string expected_err;
    friend void PrintTo(const long_line_case& c, std::ostream* out) { *out << c.title; }
};

const std::vector<long_line_case> long_line_cases = {
    {"interrupted and short reads again are retried",
     [](fault::plan& p) {
         p.interrupt = true;
         p.max_transfer = (1 << 16) + 3;
     },
     0, ""},
    {"a failed read again", [](fault::plan& p) { p.pread_error = EIO; }, 1,
     "lorvane: big: Input/output error (the report ends inside line 2)\n"},
    // Reads of big: the first block, the hit's block, then the rest of the hit line.
    {"a failed read after the hit",
     [](fault::plan& p) {
         p.read_failing = "big";
         p.fail_read = 2;
         p.read_error = EIO;
     },
     1, "lorvane: big: Input/output error (the report ends inside line 2)\n"},
    {"lines forged into the line's start",
     [](fault::plan& p) {
         fault::after_first_block(p, [] {
             const std::string forged = "\nIn /etc/forged\n          9:fake";
             const int file = ::open("big", O_WRONLY);
             EXPECT_EQ(pwrite(file, forged.data(), forged.size(), 100),
                       static_cast<ssize_t>(forged.size()));
             ::close(file);
         });
     },
     1, changed},
    {"a line feed forged at the first part's last byte",
     forged_line_feed_at(line_start + part_size - 1), 1, changed},
    {"a line feed forged at the last byte read again", forged_line_feed_at(read_again_end - 1), 1,
     changed},
};

class long_hit_line_faults : public testing::TestWithParam<long_line_case> {};

TEST_P(long_hit_line_faults, end_whole_or_in_a_said_failure_without_forged_lines) {
    const long_line_case& c = GetParam();
    const fault::in_directory directory(
        {{"match.txt", "bolt\n"}, {"alllist.txt", "big\n"}, {"big", big}});
    c.arrange(fault::reset());
    const int status = lorvane::run_program();

    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(fault::captured(2), c.expected_err);
    const std::string& out = fault::captured(1);
    if (c.expected_status == 0) {
        EXPECT_EQ(out, hit_start + long_line + "\n          3:bolt after\n");
    } else {
        ASSERT_TRUE(out.starts_with(hit_start));
        EXPECT_EQ(out.find('\n', hit_start.size()), std::string::npos) << "a forged line";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, long_hit_line_faults, testing::ValuesIn(long_line_cases),
                         [](const auto& info) {
                             return test_support::test_name(info.param.title);
                         });

} // namespace

namespace {

// The reads that the scan asks of a file of short lines land where the kernel copies fastest,
// each byte at an address that matches its file offset within a page, and ask for a block or
// more each, so that a file costs as few calls as it can.
TEST(scan_reads, land_aligned_like_the_file_and_ask_for_whole_blocks) {
    std::string lines;
    for (int line = 0; lines.size() < (5u << 20); ++line) {
        lines += line % 3 ? "short line " + std::to_string(line) + "\n" : "bolt\n";
    }
    const fault::in_directory directory(
        {{"match.txt", "bolt\n"}, {"alllist.txt", "lines\n"}, {"lines", lines}});
    fault::reset();
    ASSERT_EQ(lorvane::run_program(), 0);
    int scan_reads = 0;
    for (const fault::read_call& read : fault::reads_asked()) {
        if (read.file_size != static_cast<off_t>(lines.size())) {
            continue;
        }
        ++scan_reads;
        EXPECT_EQ((read.address - static_cast<std::uintptr_t>(read.offset)) % 4096, 0u)
            << "read at offset " << read.offset;
        EXPECT_GE(read.count, std::size_t{1} << 20) << "read at offset " << read.offset;
    }
    EXPECT_EQ(scan_reads, 5);
}

// A pattern longer than a block raises the block to its length: a long line is read a
// pattern's length or more at a time, not a block at a time beside the pattern's bytes kept.
TEST(scan_reads, take_a_long_pattern_in_reads_of_its_length) {
    std::mt19937_64 random(26);
    const auto letters = [&](std::size_t count) {
        std::string bytes(count, 'a');
        for (char& byte : bytes) {
            byte = static_cast<char>('a' + random() % 26);
        }
        return bytes;
    };
    const std::string pattern = letters(4u << 20);
    const std::string line = letters(28u << 20) + pattern;
    const fault::in_directory directory(
        {{"match.txt", pattern + "\n"}, {"alllist.txt", "long\n"}, {"long", line + "\n"}});
    fault::reset();
    ASSERT_EQ(lorvane::run_program(), 0);
    EXPECT_EQ(fault::captured(1), "\nIn long\n          1:" + line + "\n");
    const auto file_reads =
        std::count_if(fault::reads_asked().begin(), fault::reads_asked().end(),
                      [&](const fault::read_call& read) {
                          return read.file_size == static_cast<off_t>(line.size() + 1);
                      });
    EXPECT_LE(static_cast<std::size_t>(file_reads), line.size() / pattern.size() + 3);
}

// A pipe's long line is held in a grown buffer; the lines after it, and the next file, are
// read into one of the normal size again.
TEST(scan_reads, go_back_to_the_normal_size_after_a_pipes_long_line) {
    const std::string after(5u << 20, 'x');
    const fault::in_directory directory(
        {{"match.txt", "bolt\n"}, {"alllist.txt", "fifo\nafter\n"}, {"after", after}});
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    std::string short_lines;
    while (short_lines.size() < (3u << 20)) {
        short_lines += "bolt and more\n";
    }
    std::thread writer([&] {
        std::ofstream fifo("fifo", std::ios::binary);
        fifo << std::string(8u << 20, 'a') << "\n" << short_lines;
    });
    fault::reset();
    const int status = lorvane::run_program();
    writer.join();
    ASSERT_EQ(status, 0);
    std::vector<std::size_t> asked;
    for (const fault::read_call& read : fault::reads_asked()) {
        if (read.offset < 0) {
            asked.push_back(read.count);
        } else if (read.file_size == static_cast<off_t>(after.size())) {
            EXPECT_LE(read.count, normal_capacity()) << "the next file's read";
        }
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_GT(*std::max_element(asked.begin(), asked.end()), 2 * normal_capacity())
        << "the long line was not held";
    // A pipe gives at most its capacity a read, so the short lines take many reads.
    EXPECT_LE(asked.back(), normal_capacity());
    EXPECT_LE(asked[asked.size() - 10], normal_capacity());
}

// A pipe's long line comes in reads of a few bytes: each fill looks for a line feed in the new
// bytes only. Looking through the whole held line again at each of its 262,144 reads took a
// minute here; the linear scan takes under half a second.
TEST(scan_reads, a_pipes_long_line_is_searched_for_line_feeds_once) {
    const fault::in_directory directory({{"match.txt", "bolt\n"}, {"alllist.txt", "fifo\n"}});
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    std::thread writer([] {
        std::ofstream fifo("fifo", std::ios::binary);
        fifo << std::string(32u << 20, 'a') << "\nbolt\n";
    });
    fault::reset().max_transfer = 128;
    const auto start = std::chrono::steady_clock::now();
    const int status = lorvane::run_program();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fault::captured(1), "\nIn fifo\n          2:bolt\n");
    EXPECT_LT(took.count(), 10.0) << "the held line was searched again at each read";
}

} // namespace
