// The split and the join without any process: parts of whole lines, and held reports that
// come out in order whatever held them.
#include "parallel/held_report.hpp"
#include "parallel/part_cutter.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using parallel::next_cut;
using parallel::part_size;

// The parts of list, read in blocks of block bytes as the run reads it: each part's bytes,
// and "<long>" where the rest goes to one walk.
std::vector<std::string> parts_of(const std::string& list, std::size_t block, part_size size) {
    std::vector<std::string> parts;
    std::string pending;
    std::size_t read = 0;
    for (;;) {
        const bool ended = read == list.size();
        const auto cut = next_cut(pending, ended, size);
        if (!cut) {
            if (ended) {
                return parts;
            }
            pending += list.substr(read, block);
            read = std::min(list.size(), read + block);
            continue;
        }
        if (cut->end > 0) {
            parts.push_back(pending.substr(0, cut->end));
        }
        pending.erase(0, cut->end);
        if (cut->long_name_follows) {
            parts.emplace_back("<long>");
            return parts;
        }
    }
}

struct cut_case {
    const char* title;
    std::string list;
    std::size_t block;
    part_size size;
    std::vector<std::string> parts;
};

TEST(part_cuts, are_whole_lines_and_never_end_in_an_empty_line) {
    const std::string long_name(PATH_MAX, 'x');
    const std::vector<cut_case> cases = {
        {"by names", "a\nb\nc\nd\ne", 3, {0, 2}, {"a\nb\n", "c\nd\n", "e"}},
        {"by bytes, to the line feed that reaches them",
         "aaa\nb\ncc\n",
         2,
         {3, 0},
         {"aaa\n", "b\ncc\n"}},
        // An empty line at the last byte of the first block: it goes with the next line.
        {"an empty line at a block's last byte", "ab\n\ncd\n", 4, {3, 0}, {"ab\n", "\ncd\n"}},
        {"an empty line where a part would end", "a\n\nb\nc\n", 2, {0, 2}, {"a\n\nb\n", "c\n"}},
        // A lone line feed at a part's end is its end of list, as at the list's own end.
        {"a lone line feed at the list's end is its last part",
         "a\nb\n\n",
         2,
         {0, 1},
         {"a\n", "b\n", "\n"}},
        {"a last line without its line feed", "a\nbc", 1, {0, 1}, {"a\n", "bc"}},
        {"an empty list", "", 8, {0, 1}, {}},
        {"a name too long for any part",
         "a\nb\n" + long_name + "\nc\n",
         1024,
         {0, 1},
         {"a\n", "b\n", "<long>"}},
        {"a name too long, not yet ended",
         "a\n" + long_name,
         4096,
         {1 << 20, 0},
         {"a\n", "<long>"}},
    };
    for (const cut_case& c : cases) {
        EXPECT_EQ(parts_of(c.list, c.block, c.size), c.parts) << c.title;
    }
}

TEST(part_cuts, count_the_names_of_each_part) {
    const auto cut = next_cut("a\n\nb\nc", true, {0, 10});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->end, 6U);
    EXPECT_EQ(cut->lines, 4U);
}

std::string written_out(parallel::held_report& held) {
    const test_support::temp_directory directory;
    const std::string path = (directory / "out").string();
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    held.write_out(out, "out");
    ::close(out);
    return test_support::read_file(path);
}

// Memory first, then the file once the share is used up, and memory again once the file
// refuses: the report comes out in the order it came in.
TEST(held_reports, come_out_in_order_from_memory_and_file) {
    const test_support::temp_directory directory;
    parallel::memory_share share{10, 0};
    parallel::held_report held(share, directory.path().string());
    EXPECT_TRUE(held.hold("0123456"));
    EXPECT_TRUE(held.hold("abcdef")); // past the share: to the file
    EXPECT_TRUE(held.hold("ghi"));    // after the file's bytes, so to the file too
    EXPECT_EQ(share.used, 7U);
    EXPECT_EQ(written_out(held), "0123456abcdefghi");
    EXPECT_EQ(share.used, 0U);
}

TEST(held_reports, a_refused_file_holds_in_memory_and_says_so) {
    parallel::memory_share share{4, 0};
    parallel::held_report held(share, "/nonexistent/directory");
    EXPECT_TRUE(held.hold("abc"));
    EXPECT_FALSE(held.hold("defgh")); // no file to be had: held, and the pipe waits
    EXPECT_TRUE(held.refused());
    EXPECT_EQ(written_out(held), "abcdefgh");
}

} // namespace
