// The line model: what a line is, when input ends, how reads fill a 1024-character buffer.
#include "runtime_services/failures.hpp"
#include "runtime_services/text_io.hpp"
#include "support.hpp"
#include "ustrings/ustrings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::temp_directory;

// The directory is declared before the handle, so it is made first and outlives the handle, which
// is destroyed first.
struct opened_file {
    temp_directory directory;
    runtime::file_handle handle;
    explicit opened_file(const std::string& bytes) {
        test_support::write_file(directory / "f", bytes);
        runtime::open(handle, (directory / "f").string());
    }
};

// The end is tested before each read, so an empty file, or one holding a lone line feed, gives no
// lines at all.
std::vector<std::string> lines_of(const std::string& bytes) {
    opened_file file(bytes);
    std::vector<std::string> lines;
    while (!runtime::end_of_file(file.handle)) {
        // The old text shows up in the result if a read appends to the string or leaves it
        // untouched at an empty line.
        std::string line = "left over from before";
        ustrings::get_line(file.handle, line);
        lines.push_back(line);
    }
    return lines;
}

std::string x(std::size_t count) {
    return std::string(count, 'x');
}

struct line_case {
    std::string bytes;
    std::vector<std::string> lines;
};

TEST(line_model, splits_files_into_whole_lines) {
    // An empty line counts unless it is the file's last: "a\n\n" gives just "a", but "a\n\nb"
    // gives "a", "" and "b". Carriage returns and NULs stay in the line. The long lines sit just
    // below, at and above multiples of 1024.
    const std::vector<line_case> cases = {
        {"", {}},
        {"\n", {}},
        {"\n\n", {""}},
        {"\n\n\n", {"", ""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {std::string("\0\n\xff", 3), {std::string(1, '\0'), "\xff"}},
        {x(1023) + "\n" + x(1024) + "\n" + x(1025) + "\n" + x(2048) + "\nz\n",
         {x(1023), x(1024), x(1025), x(2048), "z"}},
        {x(1024), {x(1024)}},
        {x(3000), {x(3000)}},
        {x(2048) + "\n\n", {x(2048)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_of(c.bytes), c.lines) << "file of " << c.bytes.size() << " bytes";
    }
}

TEST(line_model, a_full_buffer_leaves_the_line_feed_for_the_next_read) {
    opened_file file(x(1024) + "\n" + x(1025) + "\nz");
    char buffer[1024];
    // The 1024-character line fills the buffer and leaves its line feed, so the next read gives 0.
    // The 1025-character line comes as 1024 and then 1, which takes the line feed along. "z" gives
    // 1, and a read at the end of the file gives 0.
    const std::vector<std::size_t> counts = {1024, 0, 1024, 1, 1, 0};
    for (const std::size_t expected : counts) {
        EXPECT_EQ(runtime::get_line(file.handle, buffer), expected);
    }
    EXPECT_TRUE(runtime::end_of_file(file.handle));
}

TEST(line_model, reads_a_64_mib_line_whole) {
    // The short line after this one shows that reading goes on right behind the long line's feed.
    const std::string line(64u << 20, 'q');
    EXPECT_EQ(lines_of(line + "\nend\n"), (std::vector<std::string>{line, "end"}));
}

// A long line takes room for the rest of its file, and keeps no more than twice its length.
TEST(line_model, a_long_line_keeps_no_more_room_than_twice_its_length) {
    const std::string line = std::string(3u << 20, 'q') + "z";
    // The 40 MiB of line feeds make the rest of the file far larger than the limit of about 6 MiB,
    // so room kept for all of it would fail the check.
    opened_file file(line + "\n" + std::string(40u << 20, '\n'));
    std::string read;
    ustrings::get_line(file.handle, read);
    EXPECT_EQ(read, line);
    EXPECT_LE(read.capacity(), 2 * read.size());
}

TEST(line_model, reads_a_fifo_like_a_file) {
    temp_directory directory;
    const auto path = directory / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer and the reverse, so the two ends are opened in
    // separate processes.
    const pid_t writer = fork();
    if (writer == 0) {
        test_support::write_file(path, "one\ntwo");
        // The child leaves without running destructors or exit handlers, which belong to the
        // parent: the temporary directory is still in use there.
        _exit(0);
    }
    runtime::file_handle fifo;
    runtime::open(fifo, path.string());
    std::vector<std::string> lines;
    std::string line;
    while (!runtime::end_of_file(fifo)) {
        ustrings::get_line(fifo, line);
        lines.push_back(line);
    }
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(open, refuses_what_is_not_a_readable_file) {
    temp_directory directory;
    test_support::write_file(directory / "a", "");
    runtime::file_handle file;
    // The last name has a NUL after the path of a file that exists, so cutting the name there
    // would open that file instead of refusing it.
    const std::vector<std::string> names = {
        "", (directory / "missing").string(), directory.path().string(),
        (directory / "a").string() + std::string(1, '\0') + "b"};
    for (const auto& name : names) {
        EXPECT_THROW(runtime::open(file, name), runtime::name_error) << name;
    }
}

TEST(open, a_closed_handle_opens_again) {
    opened_file file("one\n");
    std::string line;
    ustrings::get_line(file.handle, line);
    runtime::close(file.handle);
    runtime::open(file.handle, (file.directory / "f").string());
    ustrings::get_line(file.handle, line);
    EXPECT_EQ(line, "one");
}

// The reported size cannot be taken for the end here, since reads still give bytes.
TEST(open, reads_proc_files_whose_size_is_zero) {
    runtime::file_handle file;
    runtime::open(file, "/proc/self/status");
    std::string line;
    ustrings::get_line(file, line);
    EXPECT_TRUE(line.starts_with("Name:")) << line;
}

TEST(index, finds_the_first_occurrence_and_refuses_an_empty_pattern) {
    // Positions count from one, which leaves 0 to mean not found: "bolt" starts after four
    // characters, so the result is 5. Case matters.
    EXPECT_EQ(runtime::index("hex bolt, bolt", "bolt"), 5u);
    EXPECT_EQ(runtime::index("bolt", "bolts"), 0u);
    EXPECT_EQ(runtime::index("Bolt", "bolt"), 0u);
    EXPECT_THROW(runtime::index("bolt", ""), runtime::pattern_error);
}

TEST(ustrings_swap, exchanges_values_whole) {
    std::string first = "short";
    std::string second = x(5000);
    ustrings::swap(first, second);
    EXPECT_EQ(first, x(5000));
    EXPECT_EQ(second, "short");
    // Swapping a string with itself must leave its value as it was.
    ustrings::swap(first, first);
    EXPECT_EQ(first, x(5000));
}

} // namespace
