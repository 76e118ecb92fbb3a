// Files read ahead through the ring: the report is the plain path's byte for byte, whatever
// the ring's faults, and nothing is opened ahead that must wait for its turn.
#include "fault_plan.hpp"
#include "lorvane/entry.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fault::in_directory;

std::string small_file(int number) {
    std::string bytes;
    for (int line = 0; line < number % 7 * 5; ++line) {
        bytes += line % 3 == number % 3 ? "a bolt " + std::to_string(line) + "\n" : "filler\n";
    }
    return number % 4 == 0 ? bytes + "bolt without a line feed" : bytes;
}

// Files around the sizes that the look-ahead's first block meets: a page, its cap, and more.
test_support::file_list fixture() {
    test_support::file_list files = {{"match.txt", "bolt\n"}, {"dir/", ""}, {"empty", ""}};
    for (int number = 0; number < 90; ++number) {
        files.emplace_back(std::string("s").append(std::to_string(number)), small_file(number));
    }
    for (const std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{128} << 10,
                                   (std::size_t{128} << 10) + 1}) {
        files.emplace_back("size" + std::to_string(size), std::string(size - 5, 'x') + "bolt\n");
    }
    files.emplace_back("big", "bolt\n" + std::string(3 << 20, 'y') + "bolt\nlast bolt");
    return files;
}

std::string names(int first, int last) {
    std::string list;
    for (int number = first; number < last; ++number) {
        list.append("s").append(std::to_string(number)).append("\n");
    }
    return list;
}

struct list_case {
    const char* title;
    std::string list;
};

const std::vector<list_case> lists = {
    {"regular files of every size",
     names(0, 70) + "size4095\nsize4096\nsize131072\nsize131073\nbig\nempty\ns0\n" + names(70, 90)},
    {"a missing name in the middle", names(0, 20) + "missing\n" + names(20, 40)},
    {"a directory in the middle", names(0, 20) + "dir\n" + names(20, 40)},
    {"devices, the list itself and a name with a NUL",
     names(0, 10) + "/dev/null\nalllist.txt\nmatch.txt\n" + names(10, 20) +
         std::string("s1\0x\n", 5) + names(20, 30)},
    {"a list without a last line feed", names(0, 30) + "s30"},
};

struct ring_case {
    const char* title;
    std::function<void(fault::plan&)> arrange;
};

void cold(fault::plan& p) {
    p.ring_refusal = 0;
    p.cache_misses = -1;
}

const std::vector<ring_case> ring_cases = {
    {"files not cached", cold},
    {"a refused ring",
     [](fault::plan& p) {
         cold(p);
         p.ring_refusal = ENOSYS;
     }},
    {"a ring refused by a filter",
     [](fault::plan& p) {
         cold(p);
         p.ring_refusal = EPERM;
     }},
    {"interrupted and retried completions",
     [](fault::plan& p) {
         cold(p);
         p.ring_retries = true;
     }},
    {"short reads ahead",
     [](fault::plan& p) {
         cold(p);
         p.ring_max_read = 7;
     }},
    {"an open ahead that fails",
     [](fault::plan& p) {
         cold(p);
         p.fail_ring_request = 4;
         p.ring_error = EACCES;
     }},
    {"a read ahead that fails",
     [](fault::plan& p) {
         cold(p);
         p.fail_ring_request = 5;
         p.ring_error = EIO;
     }},
    {"a look that fails",
     [](fault::plan& p) {
         cold(p);
         p.fail_look = 6;
         p.look_error = EIO;
     }},
    {"a ring that fails part-way",
     [](fault::plan& p) {
         cold(p);
         p.fail_ring_submit = 3;
     }},
    {"few descriptors to spare",
     [](fault::plan& p) {
         cold(p);
         p.descriptor_limit = 30;
     }},
    {"one file not cached, then all cached",
     [](fault::plan& p) {
         cold(p);
         p.cache_misses = 1;
     }},
};

struct run {
    std::string out;
    std::string err;
    int status;
};

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

// A run of the program in this process, which must leave no descriptor open behind it.
run run_program(const std::function<void(fault::plan&)>& arrange) {
    arrange(fault::reset());
    const std::size_t before = open_descriptors();
    const int status = lorvane::run_program();
    EXPECT_EQ(open_descriptors(), before) << "descriptors left open";
    return {fault::captured(1), fault::captured(2), status};
}

// Every list under every ring case against the plain path.
TEST(look_ahead, writes_what_the_plain_path_writes) {
    test_support::file_list files = fixture();
    for (const list_case& listed : lists) {
        files.emplace_back("alllist.txt", listed.list);
        in_directory directory(files);
        files.pop_back();
        const run plain = run_program([](fault::plan&) {});
        ASSERT_TRUE(plain.out.starts_with("\nIn s0\n")) << listed.title;
        for (const ring_case& c : ring_cases) {
            const run ahead = run_program(c.arrange);
            EXPECT_TRUE(ahead.out == plain.out)
                << listed.title << ", " << c.title << ": " << ahead.out.size() << " bytes, plain "
                << plain.out.size();
            EXPECT_EQ(ahead.err, plain.err) << listed.title << ", " << c.title;
            EXPECT_EQ(ahead.status, plain.status) << listed.title << ", " << c.title;
        }
    }
}

bool names_any_of(const std::vector<std::string>& later) {
    for (const fault::ring_request& request : fault::ring_requests()) {
        if (std::find(later.begin(), later.end(), request.path) != later.end()) {
            return true;
        }
    }
    return false;
}

TEST(look_ahead, opens_nothing_after_a_name_that_fails) {
    for (const char* failing : {"missing", "dir"}) {
        in_directory directory({{"match.txt", "bolt\n"},
                                {"alllist.txt", std::string("s0\ns1\n") + failing + "\ns2\ns3\n"},
                                {"dir/", ""},
                                {"s0", "bolt\n"},
                                {"s1", "bolt\n"},
                                {"s2", "bolt\n"},
                                {"s3", "bolt\n"}});
        cold(fault::reset());
        lorvane::run_program();
        EXPECT_EQ(fault::captured(1), "\nIn s0\n          1:bolt\nIn s1\n          1:bolt\nIn " +
                                          std::string(failing) + "\nFile(s) missing\n");
        EXPECT_TRUE(std::any_of(fault::ring_requests().begin(), fault::ring_requests().end(),
                                [](const auto& request) { return request.kind == "open"; }))
            << "nothing was read ahead";
        EXPECT_FALSE(names_any_of({"s2", "s3"})) << failing;
    }
}

// A writer waiting at a FIFO's open is let go only when the FIFO's turn comes; devices are
// opened at their turn too.
TEST(look_ahead, opens_fifos_and_devices_at_their_turn_only) {
    in_directory directory({{"match.txt", "bolt\n"},
                            {"alllist.txt", names(0, 10) + "fifo\n/dev/null\n" + names(10, 20)}});
    for (int number = 0; number < 20; ++number) {
        test_support::write_file(directory / std::string("s").append(std::to_string(number)),
                                 small_file(number));
    }
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    std::thread writer([] { test_support::write_file("fifo", "a fifo's bolt\n"); });
    cold(fault::reset());
    const int status = lorvane::run_program();
    writer.join();
    EXPECT_EQ(status, 0);
    EXPECT_NE(fault::captured(1).find("In fifo\n          1:a fifo's bolt\nIn /dev/null\nIn s10"),
              std::string::npos);
    for (const fault::ring_request& request : fault::ring_requests()) {
        EXPECT_FALSE(request.kind == "open" &&
                     (request.path == "fifo" || request.path == "/dev/null"))
            << request.kind << " " << request.path;
    }
}

// Once as many files in a row as are read ahead come from the cache, the rest is read at its
// turn again.
TEST(look_ahead, goes_back_to_plain_reads_when_the_cache_is_warm) {
    test_support::file_list files = {{"match.txt", "bolt\n"}, {"alllist.txt", names(0, 300)}};
    for (int number = 0; number < 300; ++number) {
        files.emplace_back(std::string("s").append(std::to_string(number)), small_file(number));
    }
    in_directory directory(files);
    fault::plan& plan = fault::reset();
    plan.ring_refusal = 0;
    plan.cache_misses = 1;
    ASSERT_EQ(lorvane::run_program(), 0);
    EXPECT_TRUE(names_any_of({"s1", "s2"})) << "nothing was read ahead";
    EXPECT_FALSE(names_any_of({"s250", "s299"})) << "the ring was kept";
}

} // namespace
