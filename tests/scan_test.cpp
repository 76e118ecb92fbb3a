// The fast scan, with each kernel, against the straightforward walk.
#include "lorvane/block_scan.hpp"
#include "output_capture.hpp"
#include "runtime_services/failures.hpp"
#include "search/byte_search.hpp"
#include "search_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using runtime::file_handle;
using test_support::random_bytes;
using test_support::walked;
using test_support::written_by;

// A file built to cross the scan's block boundaries, the 1024-character chunk edges and the
// buffer's capacity with long lines, with hits placed on the boundaries.
struct scan_case {
    std::string bytes;
    std::string pattern;
};

// The seed fixes the whole case, so a failure can be repeated from the seed it prints. Its
// remainder by 3 sets the target size and the longest pattern: 0 aims at 20,000 bytes with up to
// 40 characters, 2 at 2,300,000 bytes with up to 4.
scan_case make_case(unsigned seed) {
    std::mt19937_64 random(seed);
    const std::string alphabet = seed % 2 ? "ab" : "abcdefgh \t\r";
    scan_case c;
    // Lines never draw a Z, so a pattern that holds one occurs only where it is put in below.
    // Neither alphabet has a line feed, so a pattern stays within one line.
    c.pattern = random_bytes(random, 1 + random() % (seed % 3 ? 4 : 40), alphabet + "Z");
    const std::size_t size = std::vector<std::size_t>{20000, 1100000, 2300000}[seed % 3];
    const std::vector<std::size_t> edge_lengths = {1022, 1023,          1024,    1025,   2047,
                                                   2048, (1 << 20) - 1, 1 << 20, 3 << 19};
    while (c.bytes.size() < size) {
        const auto kind = random() % 100;
        // Of 100 draws, 85 give a line under 90 characters, 14 one of the first six edge lengths
        // and 1 one of the last three, about a block or more.
        std::size_t length = kind < 85   ? random() % 90
                             : kind < 99 ? edge_lengths[random() % 6]
                                         : edge_lengths[6 + random() % 3];
        std::string line = random_bytes(random, length, alphabet);
        if (random() % 8 == 0) {
            line.insert(random() % (line.size() + 1), c.pattern);
        }
        c.bytes += line + "\n";
    }
    for (const std::size_t boundary : {std::size_t{1} << 20, std::size_t{2} << 20}) {
        // The pattern starts this many bytes before the boundary: 0 puts it right after, its full
        // size right before, and values between make it straddle. Replacing keeps the file's size,
        // but a line feed overwritten here joins two lines.
        const std::size_t back = random() % (c.pattern.size() + 1);
        if (boundary + c.pattern.size() < c.bytes.size()) {
            c.bytes.replace(boundary - back, c.pattern.size(), c.pattern);
        }
    }
    // The three endings are no final line feed, one, or an extra empty line. The loop above ran at
    // least once and each line ends in a line feed, so pop_back removes a line feed or the last
    // byte of a pattern placed over it.
    const auto ending = random() % 3;
    if (ending == 0) {
        c.bytes.pop_back();
    } else if (ending == 2) {
        c.bytes += "\n";
    }
    return c;
}

std::string scanned(const std::string& path, const std::string& pattern,
                    const search::search_kernels& kernels,
                    std::size_t block_size = lorvane::block_scanner::default_block_size) {
    // The result holds two scans in a row, so callers compare it with the walk's report written
    // twice.
    return written_by([&](file_handle& out) {
        lorvane::block_scanner scanner(pattern, kernels, block_size);
        file_handle in;
        runtime::open(in, path);
        scanner.scan(in, out);
        // The scanner is reused across files: a second file starts afresh.
        runtime::open(in, path);
        scanner.scan(in, out);
    });
}

// Through a FIFO opened by name, which the scan must not take for a file it can read again.
// The same scanner then searches a regular file, after the FIFO's lines are gone.
std::string scanned_from_fifo(const std::string& bytes, const std::string& pattern) {
    test_support::temp_directory directory;
    const std::string fifo = (directory / "fifo").string();
    const std::string after = (directory / "after").string();
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    test_support::write_file(after, "a\n" + pattern + "\n");
    // Opening a FIFO to write waits for a reader, and writing past its capacity waits for reads,
    // so the writer needs its own thread. Closing the sink gives the scan its end of file.
    std::thread writer([&] {
        file_handle sink =
            runtime::attach(::open(fifo.c_str(), O_WRONLY), runtime::file_mode::out_file, fifo);
        runtime::put(sink, bytes);
        runtime::close(sink);
    });
    std::string report = written_by([&](file_handle& out) {
        lorvane::block_scanner scanner(pattern, search::best_kernels());
        file_handle in;
        runtime::open(in, fifo);
        scanner.scan(in, out);
        runtime::open(in, after);
        scanner.scan(in, out);
    });
    writer.join();
    const std::string after_report = "          2:" + pattern + "\n";
    EXPECT_TRUE(report.ends_with(after_report));
    report.resize(report.size() - after_report.size());
    return report;
}

TEST(block_scan, writes_what_the_line_walk_writes) {
    test_support::temp_directory directory;
    const std::string path = (directory / "data").string();
    for (unsigned seed = 0; seed < 36; ++seed) {
        const scan_case c = make_case(seed);
        test_support::write_file(path, c.bytes);
        const std::string expected = walked(path, c.pattern);
        for (const auto* kernels : search::runnable_kernels()) {
            for (const std::size_t block_size : {std::size_t{1} << 20, std::size_t{4093}}) {
                ASSERT_EQ(scanned(path, c.pattern, *kernels, block_size), expected + expected)
                    << "seed " << seed << ", " << kernels->name << ", block " << block_size;
            }
        }
        // Only the cases with the largest target size go through the FIFO. That helper scans the
        // bytes once, hence one expected report and not two.
        if (seed % 3 == 2) {
            ASSERT_EQ(scanned_from_fifo(c.bytes, c.pattern), expected)
                << "seed " << seed << ", FIFO";
        }
    }
}

// A file searched after another sees none of the bytes the first left in the buffer.
TEST(block_scan, a_second_file_sees_none_of_the_first_ones_bytes) {
    test_support::temp_directory directory;
    // The first file has its b at offset 64 and the second ends with its a at offset 63. A scan
    // that looked one byte past the second file's end could join them into a hit, though neither
    // file holds the pattern.
    test_support::write_file(directory / "f1", std::string(64, 'z') + "b\n");
    test_support::write_file(directory / "f2", std::string(63, 'z') + "a");
    const std::string pattern = "ab"; // the scanner keeps a view of it
    for (const auto* kernels : search::runnable_kernels()) {
        EXPECT_EQ(written_by([&](file_handle& out) {
                      lorvane::block_scanner scanner(pattern, *kernels);
                      for (const char* name : {"f1", "f2"}) {
                          file_handle in;
                          runtime::open(in, (directory / name).string());
                          scanner.scan(in, out);
                      }
                  }),
                  "")
            << kernels->name;
    }
}

TEST(block_scan, long_lines_are_written_whole_from_any_hit_position) {
    test_support::temp_directory directory;
    const std::string path = (directory / "data").string();
    const std::string line(5 << 20, 'a');
    for (const std::size_t at : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) - 2,
                                 line.size() - 3, line.size()}) {
        for (const char* ending : {"", "\n", "\nxyz\n"}) {
            std::string bytes = "xyz\n" + line + ending;
            // The first line takes 4 bytes, so the position counts from the long line's start;
            // line.size() puts the hit after its final letter.
            bytes.insert(4 + at, "xyz");
            test_support::write_file(path, bytes);
            const std::string once = walked(path, "xyz");
            // Makes sure the walk itself gave the long line whole, since two reports cut alike
            // would compare equal.
            ASSERT_GT(once.size(), line.size());
            EXPECT_EQ(scanned(path, "xyz", search::best_kernels()), once + once) << "hit at " << at;
            EXPECT_EQ(scanned_from_fifo(bytes, "xyz"), once) << "FIFO, hit at " << at;
        }
    }
}

TEST(hit_line, numbers_fill_eleven_columns_and_grow_past_them) {
    lorvane::line_number number;
    EXPECT_EQ(number.image(), "          0:");
    // Each step adds to the number before; the carries cross the eleven columns' edge.
    const std::vector<std::pair<std::uint64_t, std::string>> steps = {
        {1, "          1:"},
        {9, "         10:"},
        {99989, "      99999:"},
        {1, "     100000:"},
        {99999899999, "99999999999:"},
        {1, "100000000000:"},
        {18446743973709551615u, "18446744073709551615:"},
    };
    for (const auto& [count, image] : steps) {
        number.advance(count);
        EXPECT_EQ(number.image(), image) << "after adding " << count;
    }
    // A carry that stops short of a leading digit set by an earlier step keeps that digit.
    lorvane::line_number twelve_digits;
    twelve_digits.advance(100000000009);
    twelve_digits.advance(1);
    EXPECT_EQ(twelve_digits.image(), "100000000010:");
    // Random steps, small, carrying and of up to ten digits, against the number counted.
    std::mt19937_64 random(24);
    for (int round = 0; round < 200; ++round) {
        lorvane::line_number stepped;
        std::uint64_t counted = random() % 3 == 0 ? random() % 10000000000 : 0;
        stepped.advance(counted);
        for (int step = 0; step < 500; ++step) {
            // The shift is 0, 9, 18 or 27 bits, so count is 1, 512, 262144 or 134217728. With 1,
            // the step adds just 0 or 1, which covers advancing by nothing. Totals stay below 80
            // billion, within eleven columns; the table above crosses that edge.
            const std::uint64_t count = std::uint64_t{1} << random() % 4 * 9;
            const std::uint64_t added = random() % count + random() % 2;
            stepped.advance(added);
            counted += added;
            char image[32];
            std::snprintf(image, sizeof image, "%11llu:", static_cast<unsigned long long>(counted));
            ASSERT_EQ(stepped.image(), image) << "after adding " << added;
        }
    }
    // Written whole, as a hit line, also when the line is larger than the output buffer.
    const std::string big(300 << 10, 'b');
    // The number still holds the largest 64-bit value from the steps above, and writing a hit line
    // must leave it unchanged: both lines carry it.
    EXPECT_EQ(written_by([&](file_handle& out) {
                  lorvane::put_hit_line(out, number, "hit");
                  lorvane::put_hit_line(out, number, big);
              }),
              "18446744073709551615:hit\n18446744073709551615:" + big + "\n");
}

// Blocks of a few bytes: every line is a long one, every hit straddles a boundary.
TEST(block_scan, tiny_blocks_write_what_the_line_walk_writes) {
    test_support::temp_directory directory;
    const std::string path = (directory / "data").string();
    std::mt19937_64 random(11);
    for (int round = 0; round < 300; ++round) {
        // With b listed twice, a byte is b half the time and a line feed a quarter of the time, so
        // lines are mostly a few letters long. A length of 0 gives an empty file.
        const std::string bytes = random_bytes(random, random() % 400, "ab\nb");
        const std::string pattern = random_bytes(random, 1 + random() % 5, "ab");
        test_support::write_file(path, bytes);
        const std::string expected = walked(path, pattern);
        for (const std::size_t block_size : {1, 2, 7, 64}) {
            ASSERT_EQ(scanned(path, pattern, search::best_kernels(), block_size),
                      expected + expected)
                << "block " << block_size << ", pattern " << pattern << ", file " << bytes;
        }
    }
}

TEST(block_scan, refuses_an_empty_pattern_only_where_a_line_is_searched) {
    test_support::temp_directory directory;
    const std::string path = (directory / "data").string();
    // A lone line feed is accepted; a second one, or a single letter without any, is enough for
    // the refusal.
    for (const auto& [bytes, refused] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"\n", false}, {"\n\n", true}, {"a", true}}) {
        test_support::write_file(path, bytes);
        if (refused) {
            EXPECT_THROW(scanned(path, "", search::best_kernels()), runtime::pattern_error);
        } else {
            EXPECT_EQ(scanned(path, "", search::best_kernels()), "");
        }
    }
}

TEST(block_scan, refuses_an_empty_pattern_before_reading_its_first_line_whole) {
    // The FIFO's first line goes on until the refusal: reading it whole would wait.
    test_support::temp_directory directory;
    const std::string fifo = (directory / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Atomic, since the test thread sets it while the writer polls it. The plain flag below is
    // read only after the join.
    std::atomic<bool> refused = false;
    bool ended_before_refusal = false;
    std::thread writer([&] {
        const int sink = ::open(fifo.c_str(), O_WRONLY);
        EXPECT_EQ(write(sink, "abc", 3), 3);
        // Gives up after 500 waits of 10 ms, about 5 seconds. A scan that wants the whole line
        // then meets end of file, so the test fails instead of hanging.
        for (int wait = 0; wait < 500 && !refused; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ended_before_refusal = !refused;
        ::close(sink);
    });
    const std::string empty;
    lorvane::block_scanner scanner(empty, search::best_kernels());
    file_handle in;
    runtime::open(in, fifo);
    // The throw is caught inside the callback, so the lines below still run to release and join
    // the writer.
    written_by(
        [&](file_handle& out) { EXPECT_THROW(scanner.scan(in, out), runtime::pattern_error); });
    refused = true;
    writer.join();
    // A scan that threw only after the writer gave up would still pass the throw check above; this
    // flag tells the two apart.
    EXPECT_FALSE(ended_before_refusal);
}

} // namespace
