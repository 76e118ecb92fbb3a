// Files read ahead through the ring: the report is the plain path's byte for byte, whatever
// the ring's faults and the order of its completions, and nothing is opened ahead that must
// wait for its turn.
#include "fault_plan.hpp"
#include "lorvane/entry.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fault::in_directory;
using order = fault::plan::order;

std::string small_file(int number) {
    std::string bytes;
    for (int line = 0; line < number % 7 * 5; ++line) {
        bytes += line % 3 == number % 3 ? "a bolt " + std::to_string(line) + "\n" : "filler\n";
    }
    return number % 4 == 0 ? bytes + "bolt without a line feed" : bytes;
}

std::string file_name(int number) {
    return "s" + std::to_string(number);
}

// Files around the sizes that the look-ahead's first block meets: a page, its cap, and more.
test_support::file_list fixture() {
    test_support::file_list files = {{"match.txt", "bolt\n"}, {"dir/", ""}, {"empty", ""}};
    for (int number = 0; number < 90; ++number) {
        files.emplace_back(file_name(number), small_file(number));
    }
    for (const std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{128} << 10,
                                   (std::size_t{128} << 10) + 1}) {
        files.emplace_back("size" + std::to_string(size), std::string(size - 5, 'x') + "bolt\n");
    }
    files.emplace_back("big", "bolt\n" + std::string(3 << 20, 'y') + "bolt\nlast bolt");
    for (int number = 0; number < 70; ++number) {
        files.emplace_back(std::string("b").append(std::to_string(number)),
                           std::string(128 << 10, 'z') + "\nbolt " + std::to_string(number) + "\n");
    }
    return files;
}

std::string names(int first, int last) {
    std::string list;
    for (int number = first; number < last; ++number) {
        list.append(file_name(number)).append("\n");
    }
    return list;
}

// match.txt for "bolt", and the small files s0 to s(count - 1), listed in order.
test_support::file_list listed_small_files(int count) {
    test_support::file_list files = {{"match.txt", "bolt\n"}, {"alllist.txt", names(0, count)}};
    for (int number = 0; number < count; ++number) {
        files.emplace_back(file_name(number), small_file(number));
    }
    return files;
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
    {"a list shorter than a batch", names(0, 5)},
    {"first blocks past the bytes held ahead",
     [] {
         std::string list = names(0, 3);
         for (int number = 0; number < 70; ++number) {
             list.append("b").append(std::to_string(number)).append("\n");
         }
         return list;
     }()},
};

struct ring_case {
    const char* title;
    std::function<void(fault::plan&)> arrange;
    bool hands_over; // files are handed over from ahead
};

void cold(fault::plan& p) {
    p.ring_refusal = 0;
    p.cache_misses = -1;
}

template <class change> std::function<void(fault::plan&)> cold_and(change also) {
    return [also](fault::plan& p) {
        cold(p);
        also(p);
    };
}

const std::vector<ring_case> ring_cases = {
    {"files not cached", cold, true},
    {"a refused ring", cold_and([](fault::plan& p) { p.ring_refusal = ENOSYS; }), false},
    {"a ring refused by a filter", cold_and([](fault::plan& p) { p.ring_refusal = EPERM; }), false},
    {"interrupted and retried completions", cold_and([](fault::plan& p) { p.ring_retries = 2; }),
     true},
    {"a request that keeps asking again", cold_and([](fault::plan& p) { p.ring_retries = 12; }),
     true},
    {"a system that cannot tell what is cached",
     cold_and([](fault::plan& p) { p.cache_refusal = ENOSYS; }), false},
    {"a file system that cannot tell what is cached",
     cold_and([](fault::plan& p) { p.cache_refusal = EOPNOTSUPP; }), false},
    {"short reads ahead", cold_and([](fault::plan& p) { p.ring_max_read = 7; }), true},
    {"completions that come late", cold_and([](fault::plan& p) { p.late_completions = true; }),
     true},
    {"late completions and a ring that fails part-way", cold_and([](fault::plan& p) {
         p.late_completions = true;
         p.fail_ring_submit = 3;
     }),
     true},
    {"a look ahead that fails", cold_and([](fault::plan& p) {
         p.fail_ring_request = 4;
         p.ring_failing = "look";
         p.ring_error = EACCES;
     }),
     true},
    {"a read ahead that fails", cold_and([](fault::plan& p) {
         p.fail_ring_request = 2;
         p.ring_failing = "read";
         p.ring_error = EIO;
     }),
     true},
    {"a look ahead short of descriptors", cold_and([](fault::plan& p) {
         p.fail_ring_request = 3;
         p.ring_failing = "look";
         p.ring_error = EMFILE;
     }),
     true},
    {"an open ahead short of descriptors", cold_and([](fault::plan& p) {
         p.fail_reopen = 3;
         p.reopen_error = EMFILE;
     }),
     true},
    {"a stat at its turn that fails", cold_and([](fault::plan& p) {
         p.fail_stat = 6;
         p.stat_error = EIO;
     }),
     true},
    {"a request that finds no room", cold_and([](fault::plan& p) { p.refuse_ring_request = 5; }),
     true},
    // In the list shorter than a batch, its first look's retry.
    {"a retry that finds no room", cold_and([](fault::plan& p) {
         p.ring_retries = 1;
         p.refuse_ring_request = 4;
     }),
     true},

    {"a ring that fails part-way", cold_and([](fault::plan& p) { p.fail_ring_submit = 3; }), true},
    {"one file not cached, then all cached", cold_and([](fault::plan& p) { p.cache_misses = 1; }),
     true},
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

// A run of the program in this process, which must leave no descriptor open behind it; a test
// that closes one of its own during the run says so.
run run_program(const std::function<void(fault::plan&)>& arrange, std::size_t closed = 0) {
    arrange(fault::reset());
    const std::size_t before = open_descriptors();
    const int status = lorvane::run_program();
    EXPECT_EQ(open_descriptors() + closed, before) << "descriptors left open";
    return {fault::captured(1), fault::captured(2), status};
}

bool opened_ahead(const std::string& name) {
    const std::vector<std::string>& files = fault::reopened();
    return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
        return file.ends_with("/" + name) || file.find("/" + name + " ") != std::string::npos;
    });
}

// Every list under every ring case, with its completions in every order, against the plain
// path; where the ring is given, files come from ahead.
TEST(look_ahead, writes_what_the_plain_path_writes) {
    test_support::file_list files = fixture();
    for (const list_case& listed : lists) {
        files.emplace_back("alllist.txt", listed.list);
        in_directory directory(files);
        files.pop_back();
        const run plain = run_program([](fault::plan&) {});
        ASSERT_TRUE(plain.out.starts_with("\nIn s0\n")) << listed.title;
        for (const ring_case& c : ring_cases) {
            for (const order taken : {order::in_order, order::reversed, order::interleaved}) {
                const std::string title = std::string(listed.title) + ", " + c.title + ", order " +
                                          std::to_string(static_cast<int>(taken));
                const run ahead = run_program([&](fault::plan& p) {
                    c.arrange(p);
                    p.completions = taken;
                });
                EXPECT_TRUE(ahead.out == plain.out)
                    << title << ": " << ahead.out.size() << " bytes, plain " << plain.out.size();
                EXPECT_EQ(ahead.err, plain.err) << title;
                EXPECT_EQ(ahead.status, plain.status) << title;
                if (c.hands_over) {
                    EXPECT_TRUE(opened_ahead("s2")) << title << ": nothing handed over from ahead";
                }
            }
        }
    }
}

// Names after one that does not open are looked at, at most, and never opened.
TEST(look_ahead, opens_nothing_after_a_name_that_fails) {
    for (const char* failing : {"missing", "dir"}) {
        for (const order taken : {order::in_order, order::reversed, order::interleaved}) {
            in_directory directory(
                {{"match.txt", "bolt\n"},
                 {"alllist.txt", std::string("s0\ns1\ns2\n") + failing + "\ns3\ns4\n"},
                 {"dir/", ""},
                 {"s0", "bolt\n"},
                 {"s1", "bolt\n"},
                 {"s2", "bolt\n"},
                 {"s3", "bolt\n"},
                 {"s4", "bolt\n"}});
            const run ahead = run_program([&](fault::plan& p) {
                cold(p);
                p.completions = taken;
            });
            EXPECT_EQ(ahead.out, "\nIn s0\n          1:bolt\nIn s1\n          1:bolt\nIn s2\n    "
                                 "      1:bolt\nIn " +
                                     std::string(failing) + "\nFile(s) missing\n");
            EXPECT_TRUE(opened_ahead("s2")) << "nothing was read ahead";
            EXPECT_FALSE(opened_ahead("s3") || opened_ahead("s4")) << failing;
            const std::vector<std::string>& by_name = fault::opened_by_name();
            EXPECT_EQ(std::count(by_name.begin(), by_name.end(), "s3"), 0) << failing;
        }
    }
}

// The file descriptors the process holds open on names among these.
std::size_t held_on(const std::vector<std::string>& names) {
    std::size_t held = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code failed;
        const std::string file = std::filesystem::read_symlink(entry.path(), failed).string();
        for (const std::string& name : names) {
            held += file.ends_with("/" + name) ? 1 : 0;
        }
    }
    return held;
}

// Each arrow of a record's stages, walked by s3 and seen in how it was opened: handed over from
// ahead, opened by name at its turn, or dropped, holding nothing at the failed s2's turn, and
// looked at and handed over again after it.
TEST(look_ahead, walks_every_arrow_of_a_records_stages) {
    enum class route { handed_over, by_name, dropped_and_looked_again };
    struct arrow_case {
        const char* arrow;
        std::function<void(fault::plan&)> arrange;
        route taken;
    };
    const auto failing = [](const char* file, const char* kind, int error) {
        return [=](fault::plan& p) {
            p.failing_file = file;
            p.ring_failing = kind;
            p.ring_error = error;
        };
    };
    const std::vector<arrow_case> arrows = {
        {"named, looking, looked, reading, ready, handed over", [](fault::plan&) {},
         route::handed_over},
        {"looking to at_turn", failing("s3", "look", EACCES), route::by_name},
        {"looked to at_turn",
         [](fault::plan& p) {
             p.failing_file = "s3";
             p.reopen_error = EACCES;
         },
         route::by_name},
        {"reading to at_turn", failing("s3", "read", EIO), route::by_name},
        {"ready to at_turn",
         [](fault::plan& p) {
             p.after_request = [](const std::string& kind, const std::string& path) {
                 if (kind == "read" && path.ends_with("/s3")) {
                     std::FILE* file = std::fopen("s3", "a");
                     std::fputs("bolt appended\n", file);
                     std::fclose(file);
                 }
             };
         },
         route::by_name},
        {"looking to dropped to named", failing("s2", "look", EACCES),
         route::dropped_and_looked_again},
        {"reading to dropped to named", failing("s2", "read", EIO),
         route::dropped_and_looked_again},
    };
    for (const arrow_case& c : arrows) {
        in_directory directory(listed_small_files(8));
        std::size_t held_at_s2s_turn = 0;
        const run ahead = run_program([&](fault::plan& p) {
            cold(p);
            c.arrange(p);
            p.before_open = [&](const std::string& path) {
                if (path == "s2") {
                    held_at_s2s_turn = held_on({"s3"});
                }
            };
        });
        const std::vector<std::string>& by_name = fault::opened_by_name();
        switch (c.taken) {
        case route::handed_over:
            EXPECT_TRUE(opened_ahead("s3")) << c.arrow;
            EXPECT_EQ(std::count(by_name.begin(), by_name.end(), "s3"), 0) << c.arrow;
            break;
        case route::by_name:
            EXPECT_EQ(std::count(by_name.begin(), by_name.end(), "s3"), 1) << c.arrow;
            break;
        case route::dropped_and_looked_again:
            EXPECT_EQ(held_at_s2s_turn, 0u) << c.arrow;
            EXPECT_TRUE(opened_ahead("s3")) << c.arrow;
            EXPECT_EQ(std::count(by_name.begin(), by_name.end(), "s3"), 0) << c.arrow;
            break;
        }
        const run plain = run_program([](fault::plan&) {});
        EXPECT_EQ(ahead.out, plain.out) << c.arrow;
    }
}

// A name whose look, open or read ahead fails opens at its turn with nothing after it held
// open ahead, whatever order the requests completed in.
TEST(look_ahead, a_failure_ahead_leaves_nothing_after_it_open) {
    std::vector<std::string> later;
    for (int number = 6; number < 30; ++number) {
        later.push_back(file_name(number));
    }
    in_directory directory(listed_small_files(30));
    const std::vector<std::pair<const char*, std::function<void(fault::plan&)>>> failures = {
        {"its look", [](fault::plan& p) { p.ring_failing = "look", p.ring_error = EACCES; }},
        {"its open", [](fault::plan& p) { p.reopen_error = EACCES; }},
        {"its read", [](fault::plan& p) { p.ring_failing = "read", p.ring_error = EIO; }},
    };
    for (const auto& [failing, arrange] : failures) {
        for (const order taken : {order::in_order, order::reversed, order::interleaved}) {
            std::size_t held_at_its_turn = 0;
            bool its_turn = false;
            const run ahead = run_program([&](fault::plan& p) {
                cold(p);
                p.completions = taken;
                p.failing_file = "s5";
                arrange(p);
                p.before_open = [&](const std::string& path) {
                    if (path == "s5") {
                        its_turn = true;
                        held_at_its_turn = held_on(later);
                    }
                };
            });
            ASSERT_TRUE(its_turn) << failing << ": s5 was handed over";
            EXPECT_EQ(held_at_its_turn, 0u) << failing << ", order " << static_cast<int>(taken);
            EXPECT_EQ(ahead.status, 0);
        }
    }
}

// A writer waiting at a FIFO's open is let go only when the FIFO's turn comes; devices are
// opened at their turn too.
TEST(look_ahead, opens_fifos_and_devices_at_their_turn_only) {
    in_directory directory({{"match.txt", "bolt\n"},
                            {"alllist.txt", names(0, 10) + "fifo\n/dev/null\n" + names(10, 20)}});
    for (int number = 0; number < 20; ++number) {
        test_support::write_file(directory / file_name(number), small_file(number));
    }
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    std::thread writer([] { test_support::write_file("fifo", "a fifo's bolt\n"); });
    const run ahead = run_program(cold);
    writer.join();
    EXPECT_EQ(ahead.status, 0);
    EXPECT_NE(ahead.out.find("In fifo\n          1:a fifo's bolt\nIn /dev/null\nIn s10"),
              std::string::npos);
    EXPECT_TRUE(opened_ahead("s12"));
    EXPECT_FALSE(opened_ahead("fifo") || opened_ahead("null"));
}

// What changes under a name after it was looked at, or after its block was read, is reported
// as it stands at its turn, and what is swapped in is not opened before then.
TEST(look_ahead, reports_files_as_they_stand_at_their_turn) {
    const std::string big_before = "bolt one\n" + std::string(200 << 10, 'x') + "\nbolt two\n";
    const std::string big_after = std::string(100 << 10, 'y') + "\nbolt three\nbolt four\n";
    struct change_case {
        const char* title;
        const char* when;   // the request after which the change is made
        const char* target; // its name or file
        std::function<void()> change;
    };
    const std::vector<change_case> changes = {
        {"rewritten in place after its block was read", "read", "/s3",
         [&] { test_support::write_file("s3", big_after); }},
        {"appended to after its block was read", "read", "/s3",
         [] {
             std::FILE* file = std::fopen("s3", "a");
             std::fputs("bolt appended\n", file);
             std::fclose(file);
         }},
        {"renamed over after its block was read", "read", "/s3",
         [] { std::filesystem::rename("other", "s3"); }},
        {"a FIFO renamed over it after its look", "look", "s5",
         [] {
             ASSERT_EQ(mkfifo("new-fifo", 0600), 0);
             std::filesystem::rename("new-fifo", "s3");
         }},
        {"a device swapped in after its look", "look", "s5",
         [] {
             std::filesystem::remove("s3");
             std::filesystem::create_symlink("/dev/null", "s3");
         }},
    };
    for (const change_case& c : changes) {
        in_directory directory({{"match.txt", "bolt\n"},
                                {"alllist.txt", names(0, 8)},
                                {"other", "bolt renamed over\n"}});
        for (int number = 0; number < 8; ++number) {
            test_support::write_file(directory / file_name(number),
                                     number == 3 ? big_before : small_file(number));
        }
        bool changed = false;
        std::thread writer;
        const run ahead = run_program([&](fault::plan& p) {
            cold(p);
            p.after_request = [&](const std::string& kind, const std::string& path) {
                if (!changed && kind == c.when && path.ends_with(c.target)) {
                    changed = true;
                    c.change();
                    if (std::filesystem::is_fifo("s3")) {
                        writer = std::thread([] { test_support::write_file("s3", "fifo bolt\n"); });
                    }
                }
            };
        });
        ASSERT_TRUE(changed) << c.title;
        // The FIFO's writer is let through by the run's own open at its turn; had it been
        // opened before, that open would wait for a writer that has gone. The plain run reads
        // what the writer sent from a file.
        if (writer.joinable()) {
            writer.join();
            std::filesystem::remove("s3");
            test_support::write_file("s3", "fifo bolt\n");
        }
        const run plain = run_program([](fault::plan&) {});
        EXPECT_EQ(ahead.out, plain.out) << c.title;
        EXPECT_EQ(ahead.status, plain.status) << c.title;
    }
}

// A file swapped, after its block was read, for a link to another of the same size and the
// same times is told apart by its inode, and read as it stands at its turn.
TEST(look_ahead, tells_a_file_of_the_same_size_and_times_apart_by_its_inode) {
    in_directory directory(listed_small_files(8));
    // Two files stamped in one tick of the kernel's coarse clock: the same change time.
    struct stat first {
    }, second{};
    for (int tries = 0; tries < 100; ++tries) {
        test_support::write_file(directory / "s3", "bolt one\n");
        test_support::write_file(directory / "twin", "bolt two\n");
        const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ::utimensat(AT_FDCWD, "s3", times, 0);
        ::utimensat(AT_FDCWD, "twin", times, 0);
        ::stat("s3", &first);
        ::stat("twin", &second);
        if (first.st_ctim.tv_sec == second.st_ctim.tv_sec &&
            first.st_ctim.tv_nsec == second.st_ctim.tv_nsec) {
            break;
        }
    }
    if (first.st_ctim.tv_nsec != second.st_ctim.tv_nsec ||
        first.st_ctim.tv_sec != second.st_ctim.tv_sec) {
        GTEST_SKIP() << "no two files got the same change time";
    }
    bool swapped = false;
    const run ahead = run_program([&](fault::plan& p) {
        cold(p);
        p.after_request = [&](const std::string& kind, const std::string& path) {
            if (!swapped && kind == "read" && path.ends_with("/s3")) {
                swapped = true;
                std::filesystem::rename("s3", "s3-before");
                std::filesystem::create_symlink("twin", "s3");
            }
        };
    });
    ASSERT_TRUE(swapped);
    EXPECT_NE(ahead.out.find("In s3\n          1:bolt two\n"), std::string::npos) << ahead.out;
}

// A file changed within its time stamps' grain is read at its turn: a change after its block
// was read might leave its size and times as they were.
TEST(look_ahead, reads_files_changed_lately_at_their_turn) {
    in_directory directory(listed_small_files(8));
    const run plain = run_program([](fault::plan&) {});
    const run ahead = run_program([](fault::plan& p) {
        cold(p);
        p.clock_ahead = 0;
    });
    EXPECT_EQ(ahead.out, plain.out);
    EXPECT_FALSE(fault::ring_requests().empty()) << "nothing was looked at ahead";
    EXPECT_FALSE(opened_ahead("s2") || opened_ahead("s7"));
}

// Names appended to the list while the run reads ahead are read, as the plain path reads them.
TEST(look_ahead, reads_names_appended_to_the_list) {
    in_directory directory({{"match.txt", "bolt\n"}, {"alllist.txt", names(0, 6)}});
    for (int number = 0; number < 10; ++number) {
        test_support::write_file(directory / file_name(number), small_file(number));
    }
    bool appended = false;
    const run ahead = run_program([&](fault::plan& p) {
        cold(p);
        p.after_request = [&](const std::string&, const std::string&) {
            if (!std::exchange(appended, true)) {
                std::FILE* list = std::fopen("alllist.txt", "a");
                std::fputs(names(6, 10).c_str(), list);
                std::fclose(list);
            }
        };
    });
    const run plain = run_program([](fault::plan&) {});
    ASSERT_NE(plain.out.find("In s9\n"), std::string::npos);
    EXPECT_EQ(ahead.out, plain.out);
}

// A list that is a FIFO is read a name at a time: its writer may send the next name only once
// the last one's file is being searched.
TEST(look_ahead, reads_a_fifo_list_a_name_at_a_time) {
    in_directory directory(test_support::file_list{{"match.txt", "bolt\n"}});
    for (int number = 0; number < 4; ++number) {
        test_support::write_file(directory / file_name(number), small_file(number));
    }
    ASSERT_EQ(mkfifo("alllist.txt", 0600), 0);
    const int writer = ::open("alllist.txt", O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "s0\n", 3), 3);
    int sent = 1;
    // A run that waits for a name it was not sent is let go after a while, its list ended.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int tick = 0; tick < 500 && !done; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done.exchange(true)) {
            ::close(writer);
        }
    });
    const run ahead = run_program(
        [&](fault::plan& p) {
            cold(p);
            p.after_read = [&](int descriptor) {
                if (!fault::file_of(descriptor).ends_with("/" + file_name(sent - 1))) {
                    return;
                }
                if (sent == 4) {
                    if (!done.exchange(true)) {
                        ::close(writer);
                    }
                    return;
                }
                const std::string name = file_name(sent++) + "\n";
                ASSERT_EQ(::write(writer, name.data(), name.size()),
                          static_cast<ssize_t>(name.size()));
            };
        },
        1);
    if (!done.exchange(true)) {
        ::close(writer);
    }
    watchdog.join();
    EXPECT_NE(ahead.out.find("In s3\n"), std::string::npos) << ahead.out;
}

// Names ahead that hold many bytes: every one is still given, in order.
TEST(look_ahead, gives_every_name_of_a_list_of_long_names) {
    const std::string padding(48, 'n');
    test_support::file_list files = {{"match.txt", "bolt\n"}};
    std::string list;
    for (int number = 0; number < 6000; ++number) {
        const std::string name = padding + std::to_string(number);
        files.emplace_back(name, number % 100 == 0 ? "bolt\n" : "");
        list += name + "\n";
    }
    files.emplace_back("alllist.txt", list);
    in_directory directory(files);
    const run ahead = run_program(cold);
    EXPECT_EQ(ahead.status, 0);
    std::size_t headings = 0;
    for (std::size_t at = ahead.out.find("\nIn "); at != std::string::npos;
         at = ahead.out.find("\nIn ", at + 1)) {
        ++headings;
    }
    EXPECT_EQ(headings, 6000u);
    EXPECT_TRUE(ahead.out.ends_with("In " + padding + "5999\n"));
}

// Under a real descriptor limit, with descriptors held from before the run, the report is the
// plain path's: a file at its turn always finds a descriptor.
TEST(look_ahead, keeps_a_descriptor_for_the_file_at_its_turn) {
    test_support::file_list files = fixture();
    // Devices open at their turn only, while the files after them may hold descriptors.
    files.emplace_back("alllist.txt", names(0, 30) + "/dev/null\n" + names(30, 60) + "/dev/null\n" +
                                          names(60, 90));
    in_directory directory(files);
    const run plain = run_program([](fault::plan&) {});
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    for (const int inherited : {0, 10, 30}) {
        std::vector<int> held;
        for (int count = 0; count < inherited; ++count) {
            held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        for (std::size_t spare = 3; spare <= 70; spare += 1) {
            const std::size_t in_use = open_descriptors() - 1; // the directory iterator's own
            rlimit tight = before;
            tight.rlim_cur = in_use + spare;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
            const run ahead = run_program(cold);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
            EXPECT_TRUE(ahead.out == plain.out) << inherited << " held, " << spare << " spare";
            EXPECT_EQ(ahead.status, 0) << inherited << " held, " << spare << " spare";
        }
        for (const int descriptor : held) {
            ::close(descriptor);
        }
    }
}

// Where the window is wider than the descriptors left, the first look or open that finds none
// narrows it to half of what is held then, and the files after are still read ahead.
TEST(look_ahead, narrows_the_window_and_reads_on_when_short_of_descriptors) {
    in_directory directory(listed_small_files(100));
    const run plain = run_program([](fault::plan&) {});
    std::vector<int> held;
    while (open_descriptors() - 1 < 44) {
        held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    const std::size_t in_use = open_descriptors() - 1; // the directory iterator's own
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // With 44 in use, reaches of 27 to 34 names, and 26 to 40 descriptors left for them.
    for (rlim_t limit = in_use + 26; limit <= in_use + 40; limit += 2) {
        rlimit tight = before;
        tight.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        const run ahead = run_program(cold);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_TRUE(ahead.out == plain.out) << limit;
        EXPECT_GE(fault::reopened().size(), 80u) << "files opened ahead, limit " << limit;
    }
    for (const int descriptor : held) {
        ::close(descriptor);
    }
}

// A device opens at its turn; where it finds no descriptor left, those held by the files read
// ahead after it are given back, and it opens.
TEST(look_ahead, gives_back_descriptors_held_ahead_for_the_file_at_its_turn) {
    test_support::file_list files = fixture();
    files.emplace_back("alllist.txt", names(0, 10) + "/dev/null\n" + names(10, 40));
    in_directory directory(files);
    const run plain = run_program([](fault::plan&) {});
    // Out of the process's descriptors, or of the system's.
    for (const int error : {EMFILE, ENFILE}) {
        const run ahead = run_program([&](fault::plan& p) {
            cold(p);
            p.fail_open = 3; // match.txt, alllist.txt, s0, then /dev/null at its turn
            p.open_error = error;
        });
        EXPECT_TRUE(ahead.out == plain.out) << error << ": " << ahead.out;
        EXPECT_EQ(ahead.err, plain.err);
        EXPECT_TRUE(opened_ahead("s12"));
    }
}

// Where nothing is held ahead, a file at its turn that finds no descriptor left has the ring's
// and its directory's given back.
TEST(look_ahead, gives_back_the_rings_descriptors_for_the_file_at_its_turn) {
    in_directory directory({{"match.txt", "bolt\n"}, {"alllist.txt", "s0\n/dev/null\ns1\n"}});
    test_support::write_file(directory / "s0", "bolt\n");
    test_support::write_file(directory / "s1", "bolt\n");
    const run plain = run_program([](fault::plan&) {});
    const run ahead = run_program([](fault::plan& p) {
        cold(p);
        p.fail_open = 3; // match.txt, alllist.txt, s0, then /dev/null at its turn
        p.open_error = EMFILE;
    });
    EXPECT_EQ(ahead.out, plain.out);
    EXPECT_EQ(fault::rings_opened(), 1);
}

// With a poller, looks reach 128 names ahead; a ring given without the poller it asked for
// reaches 64, as one never asked for it. Counted as the looks made before the first read.
TEST(look_ahead, reaches_less_far_where_the_poller_is_refused) {
    in_directory directory(listed_small_files(1000));
    for (const bool refused : {false, true}) {
        std::size_t looks = 0;
        bool reading = false;
        run_program([&](fault::plan& p) {
            p.ring_refusal = 0;
            p.cache_misses = -1;
            p.poller_refusal = refused;
            p.after_request = [&](const std::string& kind, const std::string&) {
                reading = reading || kind != "look";
                looks += !reading && kind == "look" ? 1 : 0;
            };
        });
        EXPECT_EQ(looks, refused ? 64u : 128u) << (refused ? "refused" : "given");
    }
}

// Once a few files asked in a row come from the cache, the rest is read at its turn again.
TEST(look_ahead, goes_back_to_plain_reads_when_the_cache_is_warm) {
    in_directory directory(listed_small_files(1000));
    run_program([](fault::plan& p) {
        p.ring_refusal = 0;
        p.cache_misses = 1;
    });
    EXPECT_TRUE(opened_ahead("s1") && opened_ahead("s2")) << "nothing was read ahead";
    EXPECT_FALSE(opened_ahead("s900") || opened_ahead("s999")) << "the ring was kept";
}

// The lowest descriptor number free in this process: the run's own descriptors are numbered
// from there.
int lowest_free_descriptor() {
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    return lowest;
}

// A name that leads into the process's own descriptors sees what the plain path gives it,
// never a file held ahead, the ring or the directory it opens files through.
TEST(look_ahead, a_name_into_the_process_itself_sees_what_the_plain_path_gives_it) {
    test_support::file_list files = {{"match.txt", "pos\n"}};
    for (int number = 0; number < 40; ++number) {
        files.emplace_back(file_name(number), "pos " + std::to_string(number) + "\n");
    }
    in_directory directory(files);
    // /proc mounted again elsewhere, where root may mount it: its own device.
    std::filesystem::create_directory("proc-again");
    const bool mounted = ::mount("proc", "proc-again", "proc", 0, nullptr) == 0;
    const int low = lowest_free_descriptor();
    for (int descriptor = low; descriptor < low + 12; ++descriptor) {
        const std::string number = std::to_string(descriptor);
        std::filesystem::remove("fd-link");
        std::filesystem::create_symlink("/proc/self/fd/" + number, "fd-link");
        std::vector<std::string> forms = {"/proc/self/fd/" + number, "/dev/fd/" + number, "fd-link",
                                          "/proc/self/fdinfo/" + number};
        if (mounted) {
            forms.push_back("proc-again/self/fdinfo/" + number);
        }
        for (const std::string& form : forms) {
            test_support::write_file(directory / "alllist.txt",
                                     names(0, 10) + form + "\n" + names(10, 40));
            const run plain = run_program([](fault::plan&) {});
            const run ahead = run_program(cold);
            EXPECT_EQ(ahead.out, plain.out) << form;
            EXPECT_EQ(ahead.status, plain.status) << form;
        }
    }
    if (mounted) {
        ::umount2("proc-again", MNT_DETACH);
    }
}

// A file of /proc is read at its turn: its bytes are made as it is read.
TEST(look_ahead, reads_a_file_of_proc_at_its_turn) {
    test_support::file_list files = {{"match.txt", "named\n"}};
    for (int number = 0; number < 40; ++number) {
        files.emplace_back(file_name(number), small_file(number));
    }
    const std::string comm = "/proc/self/task/" + std::to_string(gettid()) + "/comm";
    files.emplace_back("alllist.txt", names(0, 2) + comm + "\n" + names(2, 40));
    in_directory directory(files);
    char before[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, before), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "old-named"), 0);
    const run ahead = run_program([&](fault::plan& p) {
        cold(p);
        // While the first file is searched: its turn comes after the others' requests.
        p.after_read = [](int descriptor) {
            if (fault::file_of(descriptor).ends_with("/s0")) {
                prctl(PR_SET_NAME, "new-named");
            }
        };
    });
    prctl(PR_SET_NAME, before);
    EXPECT_NE(ahead.out.find("1:new-named\n"), std::string::npos) << ahead.out;
}

// Names read ahead are the list's as it stands: where it is rewritten in place while the run
// waits at a FIFO, the names after are those the plain path reads. The FIFO stands near the
// end of the plain path's first read of the list, so that names read ahead cross it.
TEST(look_ahead, reads_the_names_of_a_list_rewritten_in_place) {
    test_support::file_list files = {{"match.txt", "bolt\n"}};
    for (const char* prefix : {"s", "t"}) {
        for (int number = 100; number < 250; ++number) {
            const std::string name = prefix + std::to_string(number);
            files.emplace_back(name, "bolt " + name + "\n");
        }
    }
    in_directory directory(files);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    // Names of a thousand bytes: the plain path's reads of the list hold a few dozen.
    const auto padded = [](const char* prefix, int first, int last) {
        std::string list;
        for (int number = first; number < last; ++number) {
            list.append(".").append(1000, '/').append(prefix).append(std::to_string(number));
            list.append("\n");
        }
        return list;
    };
    const std::string before = padded("s", 100, 160) + "fifo\n" + padded("s", 160, 250);
    const std::string after = padded("s", 100, 160) + "fifo\n" + padded("t", 160, 250);
    std::string reports[2];
    for (const bool ahead : {false, true}) {
        test_support::write_file(directory / "alllist.txt", before);
        std::thread writer([&] {
            const int fifo = ::open("fifo", O_WRONLY);
            const std::filesystem::path list = directory / "alllist.txt";
            std::FILE* in_place = std::fopen(list.c_str(), "r+");
            std::fwrite(after.data(), 1, after.size(), in_place);
            std::fclose(in_place);
            ::close(fifo);
        });
        const std::function<void(fault::plan&)> arrange = ahead ? cold : [](fault::plan&) {};
        reports[ahead ? 1 : 0] = run_program(arrange).out;
        writer.join();
    }
    ASSERT_NE(reports[0].find("1:bolt t249\n"), std::string::npos) << "the list was not reread";
    EXPECT_EQ(reports[1], reports[0]);
}

// A run that found files cached still asks one file in so many, and sets out reading ahead
// where the files after are not.
TEST(look_ahead, keeps_asking_the_cache_once_files_were_found_cached) {
    in_directory directory(listed_small_files(300));
    run_program([](fault::plan& p) {
        cold(p);
        p.cache_hits_first = 8;
    });
    EXPECT_EQ(fault::rings_opened(), 1);
    EXPECT_TRUE(opened_ahead("s250")) << "nothing was read ahead";
}

// A warm run sets up no ring.
TEST(look_ahead, sets_up_no_ring_while_files_are_cached) {
    in_directory directory({{"match.txt", "bolt\n"}, {"alllist.txt", "s0\ns1\n"}});
    test_support::write_file(directory / "s0", "bolt\n");
    test_support::write_file(directory / "s1", "bolt\n");
    run_program([&](fault::plan& p) { p.ring_refusal = 0; });
    EXPECT_EQ(fault::rings_opened(), 0);
}

} // namespace
