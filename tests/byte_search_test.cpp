// Every kernel the CPU runs against the standard library, and the fast scan with each of them
// against the line walk, on the inputs that make a naive search slow: periodic texts, runs of
// one byte and small alphabets.
#include "lorvane/block_scan.hpp"
#include "output_capture.hpp"
#include "search/byte_search.hpp"
#include "search/two_way.hpp"
#include "search_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using runtime::file_handle;
using test_support::random_bytes;
using test_support::walked;

std::string repeated(std::string_view unit, std::size_t length) {
    std::string bytes;
    while (bytes.size() < length) {
        bytes += unit;
    }
    bytes.resize(length);
    return bytes;
}

// Checks the portable kernel on pattern in haystack against std::string_view::find, and every
// other kernel against the portable one.
void expect_kernels_find(const std::string& pattern, std::string_view haystack) {
    const std::size_t found = std::min(haystack.find(pattern), haystack.size());
    const auto line_feeds = static_cast<std::size_t>(
        std::count(haystack.begin(), haystack.begin() + static_cast<std::ptrdiff_t>(found), '\n'));
    const search::needle needle = search::prepare_needle(pattern);
    search::search_state state = search::fresh_search_state();
    const search::find_result reference = search::portable_kernels().find(needle, haystack, state);
    ASSERT_EQ(reference.offset, found)
        << "portable, pattern of " << pattern.size() << " bytes, haystack of " << haystack.size();
    ASSERT_EQ(reference.line_feeds, line_feeds) << "portable";
    for (const auto* kernels : search::runnable_kernels()) {
        for (const bool gate_first : {true, false}) {
            search::search_state kept = test_support::state_with_steps(gate_first);
            const search::find_result result = kernels->find(needle, haystack, kept);
            ASSERT_EQ(result.offset, reference.offset)
                << kernels->name << (gate_first ? "" : ", every probe") << ", pattern of "
                << pattern.size() << " bytes, haystack of " << haystack.size();
            ASSERT_EQ(result.line_feeds, reference.line_feeds) << kernels->name;
        }
    }
}

TEST(kernels, agree_with_the_standard_library) {
    std::mt19937_64 random(3);
    const std::vector<std::string> alphabets = {
        "a", "ab", "ab\n", "acgt", "a\n", "abcdefgh\n Z", std::string("\0\xff\n", 3)};
    for (int round = 0; round < 10000; ++round) {
        const std::string& alphabet = alphabets[round % alphabets.size()];
        // Texts that repeat a short unit with rare changes, so that a pattern cut from them
        // matches far into itself at many places.
        const std::string unit = random_bytes(random, 1 + random() % 4, alphabet);
        std::string haystack = repeated(unit, random() % 700);
        for (std::size_t change = random() % 4; change > 0 && !haystack.empty(); --change) {
            haystack[random() % haystack.size()] = alphabet[random() % alphabet.size()];
        }
        std::string pattern;
        if (round % 3 == 0 || haystack.size() < 2) {
            pattern = random_bytes(random, 1 + random() % 90, alphabet);
        } else {
            const std::size_t from = random() % haystack.size();
            pattern = haystack.substr(from, 1 + random() % (haystack.size() - from));
            pattern[random() % pattern.size()] = alphabet[random() % alphabet.size()];
        }
        std::replace(pattern.begin(), pattern.end(), '\n', 'a'); // a line never holds one
        const std::size_t offset = random() % (haystack.size() + 1);
        expect_kernels_find(pattern, std::string_view(haystack).substr(offset));
    }
}

// A pattern that differs from the text in one byte, placed at each offset in turn: the check
// runs far into it before it fails, and a real hit follows at the end.
TEST(kernels, find_the_hit_after_near_misses_at_every_offset) {
    struct case_ {
        const char* unit;
        std::size_t length;
    };
    for (const case_& c : {case_{"a", 100}, case_{"ab", 101}, case_{"abc", 300}, case_{"a", 3},
                           case_{"ab", 6}, case_{"aab", 1000}}) {
        const std::string pattern = repeated(c.unit, c.length);
        for (std::size_t miss = 0; miss < pattern.size(); ++miss) {
            std::string near = pattern;
            near[miss] = near[miss] == 'z' ? 'y' : 'z';
            std::string haystack;
            while (haystack.size() < 3 * pattern.size() + 200) {
                haystack += near;
            }
            haystack += "\n" + pattern + "\n";
            ASSERT_NO_FATAL_FAILURE(expect_kernels_find(pattern, haystack)) << "miss at " << miss;
            // The same without the hit: the search runs off the end.
            ASSERT_NO_FATAL_FAILURE(expect_kernels_find(
                pattern, std::string_view(haystack).substr(0, haystack.size() - c.length - 1)));
        }
    }
}

TEST(kernels, stay_exact_on_the_worst_cases) {
    // Runs of one byte with line feeds between them, and periodic texts whose period the
    // pattern breaks only at its end, its start or its middle.
    const std::string run_lines = repeated(std::string(2999, '0') + "\n", 400000);
    const std::string periodic = repeated("ba", 300000);
    const std::string ba = repeated("ba", 10000);
    for (const auto& [pattern, haystack] : std::vector<std::pair<std::string, std::string>>{
             {std::string(3000, '0'), run_lines},
             {std::string(2999, '0'), run_lines},
             {std::string(1, '0'), "\n\n\n" + run_lines},
             {ba + "bb", periodic},
             {"bb" + ba, periodic},
             {ba + "bb" + ba, periodic},
             {ba + "bb", periodic + "\n" + ba + "bb"},
             {ba, std::string(5000, '\n') + periodic},
         }) {
        ASSERT_NO_FATAL_FAILURE(expect_kernels_find(pattern, haystack)) << pattern.substr(0, 20);
    }
}

// The view ends inside a hit that the bytes behind it would complete: a search that reads
// one byte past its end finds it there.
TEST(kernels, read_nothing_past_the_haystack) {
    for (const std::string pattern : {"ab", "abc", "abcdefgh", "zzzzb"}) {
        for (std::size_t size = 1; size < 300; ++size) {
            for (std::size_t cut = 1; cut < pattern.size(); ++cut) {
                std::string bytes(size, 'z');
                bytes.replace(size - std::min(cut, size), std::min(cut, size),
                              pattern.substr(cut - std::min(cut, size), std::min(cut, size)));
                bytes += pattern.substr(cut);
                ASSERT_NO_FATAL_FAILURE(
                    expect_kernels_find(pattern, std::string_view(bytes).substr(0, size)))
                    << pattern << ", view of " << size << ", cut after " << cut;
            }
        }
    }
}

// Every word of up to max_length letters of alphabet, the empty one first.
std::vector<std::string> every_word(std::string_view alphabet, std::size_t max_length) {
    std::vector<std::string> words = {""};
    for (std::size_t at = 0; at < words.size(); ++at) {
        if (words[at].size() < max_length) {
            for (const char letter : alphabet) {
                words.push_back(words[at] + letter);
            }
        }
    }
    return words;
}

// Two-Way on its own: every pattern of up to 6 letters of two, and of up to 4 of three,
// against every text of up to 11 and 7 letters, from every start.
TEST(two_way, finds_what_the_standard_library_finds_on_small_alphabets) {
    for (const auto& [alphabet, pattern_length, text_length] :
         std::vector<std::tuple<std::string, std::size_t, std::size_t>>{{"ab", 6, 11},
                                                                        {"abc", 4, 7}}) {
        const std::vector<std::string> texts = every_word(alphabet, text_length);
        for (const std::string& pattern : every_word(alphabet, pattern_length)) {
            if (pattern.empty()) {
                continue;
            }
            const search::needle needle = search::prepare_needle(pattern);
            for (const std::string& haystack : texts) {
                for (std::size_t from = 0; from <= haystack.size(); ++from) {
                    const std::size_t expected =
                        std::min(haystack.find(pattern, from), haystack.size());
                    ASSERT_EQ(search::two_way_find(needle, haystack.data(), haystack.size(), from),
                              expected)
                        << pattern << " in " << haystack << " from " << from;
                }
            }
        }
    }
}

// Every hit of pattern in haystack, found as the scan finds them: one search after another,
// each from just past the last hit, with one state for the whole text.
std::vector<std::size_t> every_hit(const search::search_kernels& kernels,
                                   const std::string& pattern, std::string_view haystack) {
    const search::needle needle = search::prepare_needle(pattern);
    search::search_state state = search::fresh_search_state();
    std::vector<std::size_t> hits;
    for (std::size_t from = 0; from <= haystack.size();) {
        const search::find_result found = kernels.find(needle, haystack.substr(from), state);
        const auto expected_feeds = static_cast<std::size_t>(
            std::count(haystack.begin() + static_cast<std::ptrdiff_t>(from),
                       haystack.begin() + static_cast<std::ptrdiff_t>(from + found.offset), '\n'));
        EXPECT_EQ(found.line_feeds, expected_feeds) << kernels.name << " from " << from;
        if (from + found.offset >= haystack.size()) {
            break;
        }
        hits.push_back(from + found.offset);
        from += found.offset + 1;
    }
    return hits;
}

// Texts where the filter loses, then pays again, and the other way round: bursts of near
// misses after each hit, probes that pass at one place in four while the check fails at
// once, and runs of one byte between stretches of ordinary text.
TEST(kernels, keep_their_state_across_searches) {
    std::mt19937_64 random(9);
    std::string bursts;
    for (int hit = 0; hit < 40; ++hit) {
        bursts += random_bytes(random, 3000, "abcdefgh \n") + "x ========== y\n" +
                  repeated("=========\n", 40);
    }
    const std::string probe_loss = repeated(repeated("YZQJ", 250) + "\n", 300) + "eZQJY" +
                                   std::string(100, ' ') + "\n" + repeated("YZQJ\n", 5000);
    // The filter runs out of credit on the first part, and Two-Way's stretch then ends among
    // hits at every place, one of them at its last place.
    const std::string trip_then_hits =
        repeated(std::string(19, '0') + "1", 100000) + std::string(200000, '0');
    std::string mixed;
    for (int part = 0; part < 12; ++part) {
        mixed += part % 2 ? random_bytes(random, 70000, "ab\n") : std::string(90000, '0') + "\n";
        mixed += "00a0\n";
    }
    for (const auto& [pattern, haystack] : std::vector<std::pair<std::string, std::string>>{
             {"==========", bursts},
             {std::string(20, '0'), trip_then_hits},
             {"eZQJY" + std::string(100, ' '), probe_loss},
             {std::string(2000, '0'), mixed},
             {"00a0", mixed},
             {"ab" + std::string(40, 'b') + "a", mixed},
         }) {
        std::vector<std::size_t> expected;
        for (std::size_t at = haystack.find(pattern); at != std::string::npos;
             at = haystack.find(pattern, at + 1)) {
            expected.push_back(at);
        }
        for (const auto* kernels : search::runnable_kernels()) {
            EXPECT_EQ(every_hit(*kernels, pattern, haystack), expected)
                << kernels->name << ", pattern " << pattern.substr(0, 12);
        }
    }
}

// The lines that hold pattern, taken a few at a time: start, end and the lines before each.
std::vector<search::line_hit> lines_found_by(const search::search_kernels& kernels,
                                             const std::string& pattern, std::string_view text,
                                             std::size_t room, bool gate_first) {
    const search::needle needle = search::prepare_needle(pattern);
    search::search_state state = test_support::state_with_steps(gate_first);
    std::vector<search::line_hit> found;
    std::vector<search::line_hit> hits(room);
    std::size_t from = 0;
    std::size_t lines = 0;
    while (from < text.size()) {
        const search::lines_found taken =
            kernels.find_lines(needle, text.substr(from), state, hits.data(), room);
        for (std::size_t hit = 0; hit < taken.count; ++hit) {
            found.push_back(
                {from + hits[hit].start, from + hits[hit].end, lines + hits[hit].line_feeds});
        }
        lines += taken.lines;
        from += taken.resume;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                         (text.empty() || text.back() == '\n' ? 0 : 1));
    return found;
}

// Every line that holds the pattern, as the scan takes them: dense hits, hits on window edges,
// near misses and periodic texts, with room for one hit a call and for many.
TEST(kernels, find_every_hit_line) {
    std::mt19937_64 random(13);
    for (int round = 0; round < 3000; ++round) {
        // The last alphabet makes lines that reach past the 64 bytes either side of a hit.
        const std::string alphabets[] = {"ab\n", "a\n", "abcd \n\n",
                                         std::string(40, 'a') + std::string(40, 'b') + "\n"};
        const std::string& alphabet = alphabets[round % 4];
        std::string text = random_bytes(random, random() % 900, alphabet);
        std::string pattern = random_bytes(random, 1 + random() % (round % 4 == 0 ? 70 : 4), "ab");
        if (round % 5 == 0) {
            text = repeated(pattern + "\n", random() % 400);
        }
        std::vector<search::line_hit> expected;
        std::size_t lines = 0;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            if (std::string_view(text).substr(start, end - start).find(pattern) !=
                std::string_view::npos) {
                expected.push_back({start, end, lines});
            }
            ++lines;
            start = end + 1;
        }
        for (const auto* kernels : search::runnable_kernels()) {
            for (const std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
                const bool gate_first = room != 3;
                const auto found = lines_found_by(*kernels, pattern, text, room, gate_first);
                ASSERT_EQ(found.size(), expected.size())
                    << kernels->name << ", room " << room << ", pattern " << pattern;
                for (std::size_t hit = 0; hit < found.size(); ++hit) {
                    ASSERT_EQ(found[hit].start, expected[hit].start) << kernels->name;
                    ASSERT_EQ(found[hit].end, expected[hit].end) << kernels->name;
                    ASSERT_EQ(found[hit].line_feeds, expected[hit].line_feeds) << kernels->name;
                }
            }
        }
    }
}

// Vector steps test the first probe first while its byte is rare, and every probe once it turns
// up in most windows, and back, within one file's state; the portable steps always test it first.
// Neither text holds the pattern, so that each search reads it all, past the stretch after which
// the next search takes a new sample.
TEST(kernels, test_the_first_probe_first_while_its_byte_is_rare) {
    std::mt19937_64 random(27);
    const std::string rare = random_bytes(random, 1 << 20, "abcdefgh \n");
    const std::string common = random_bytes(random, 1 << 20, "yz \n");
    for (const auto* kernels : search::runnable_kernels()) {
        search::search_state state = search::fresh_search_state();
        for (const auto& [text, gate_first] :
             {std::pair{&rare, true}, {&common, false}, {&common, false}, {&rare, true}}) {
            kernels->find(search::prepare_needle("qzx"), *text, state);
            EXPECT_EQ(state.gate_first, gate_first || kernels == &search::portable_kernels())
                << kernels->name;
        }
    }
}

// The fastest kernel this CPU runs is the one chosen; a build fixed to one it cannot run says so.
TEST(kernels, the_fastest_this_cpu_runs_is_chosen) {
#if defined(__x86_64__)
    const std::string fastest = __builtin_cpu_supports("avx2") ? "avx2" : "sse2";
    const std::string other_machines = "neon";
#elif defined(__aarch64__)
    const std::string fastest = "neon";
    const std::string other_machines = "avx2";
#else
    const std::string fastest = "portable";
    const std::string other_machines = "avx2";
#endif
    EXPECT_EQ(search::best_kernels().name, fastest);
    EXPECT_EQ(search::fixed_kernels("portable").name, std::string("portable"));
    EXPECT_EQ(search::kernels_named(other_machines), nullptr);
    try {
        search::fixed_kernels(other_machines);
        ADD_FAILURE() << "a kernel this CPU cannot run was given";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "this build's search kernel, " + other_machines + ", cannot run on this CPU");
    }
}

// Two-Way's stretch doubles while the filter keeps failing soon after it is tried again, and
// starts small again once the filter has lasted a stretch; the filter's progress counts afresh
// each time it is tried. "caaa" lines pass the probes of c and 39 a at every fourth place and
// fail the check at once; lines of a never pass them.
TEST(kernels, give_two_way_stretches_by_the_filters_record) {
    std::string pattern(40, 'a');
    pattern[0] = 'c';
    const search::needle needle = search::prepare_needle(pattern);
    const std::string bad = repeated(repeated("caaa", 40) + "\n", 2 << 20);
    const std::string good = repeated(std::string(99, 'a') + "\n", 4 << 20);
    const std::string_view short_bad = std::string_view(bad).substr(0, 64 << 10);
    for (const auto* kernels : search::runnable_kernels()) {
        search::search_state state = search::fresh_search_state();
        kernels->find(needle, good, state);
        kernels->find(needle, bad, state);
        EXPECT_GT(state.budget.stretch(), search::first_stretch)
            << kernels->name << ": bad text after good kept its first stretch";
        kernels->find(needle, good, state);
        kernels->find(needle, short_bad, state);
        EXPECT_EQ(state.budget.stretch(), search::first_stretch)
            << kernels->name << ": the filter lasted a stretch, yet the next one doubled";
    }
}

// A filter that never handed over to Two-Way would check each of two million places for up to
// 20,000 bytes: the search must take about as long as on text that no probe passes.
TEST(kernels, hand_over_before_the_checks_grow_quadratic) {
    const std::string pattern(20000, '0');
    const search::needle needle = search::prepare_needle(pattern);
    const std::string shaped = repeated(std::string(19999, '0') + "\n", 100 * 20000);
    const std::string plain = repeated(std::string(19999, 'x') + "\n", 100 * 20000);
    const auto seconds = [&](const std::string& text) {
        search::search_state state = search::fresh_search_state();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(search::best_kernels().find(needle, text, state).offset, text.size());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double plain_seconds = seconds(plain);
    EXPECT_LT(seconds(shaped), 20 * plain_seconds + 0.05);
}

// Out of credit inside a window, the line feeds known are those before the check's place, not
// those of the whole window: the hit is on line 2.
TEST(kernels, count_the_lines_before_the_place_that_ran_out_of_credit) {
    const std::string pattern(34, 'a');
    std::string text(22, 'a');
    text += '\n';
    text.append(37, 'a');
    text += '\n';
    for (int line = 0; line < 5; ++line) {
        text.append(10, 'a');
        text += '\n';
    }
    for (const auto* kernels : search::runnable_kernels()) {
        for (const bool gate_first : {true, false}) {
            const auto found = lines_found_by(*kernels, pattern, text, 256, gate_first);
            ASSERT_EQ(found.size(), 1u) << kernels->name;
            EXPECT_EQ(found[0].line_feeds, 1u) << kernels->name;
        }
    }
}

TEST(kernels, count_line_feeds_across_many_batches) {
    // Lanes of line feeds that would overflow a byte counter left unsummed, then a late hit.
    const std::string bytes = std::string(300 * 64 + 5, '\n') + "ab" + std::string(99, '\n');
    expect_kernels_find("ab", bytes);
    expect_kernels_find("ba", bytes);
}

std::string scanned(const std::string& path, const std::string& pattern,
                    const search::search_kernels& kernels, std::size_t block_size) {
    return test_support::written_by([&](file_handle& out) {
        lorvane::block_scanner scanner(pattern, kernels, block_size);
        file_handle in;
        runtime::open(in, path);
        scanner.scan(in, out);
    });
}

// Each file is searched from a fresh state: the last file's Two-Way stretch does not go on
// into the next.
TEST(block_scan, starts_each_file_from_a_fresh_search_state) {
    test_support::temp_directory directory;
    std::string pattern(40, 'a');
    pattern[0] = 'c';
    test_support::write_file(directory / "bad", repeated(repeated("caaa", 40) + "\n", 1 << 20));
    test_support::write_file(directory / "small", "a\n");
    lorvane::block_scanner scanner(pattern, search::best_kernels());
    const auto scan = [&](const char* name) {
        test_support::written_by([&](file_handle& out) {
            file_handle in;
            runtime::open(in, (directory / name).string());
            scanner.scan(in, out);
        });
        return scanner.search_state().budget;
    };
    ASSERT_GT(scan("bad").two_way_left(), 0u) << "the first file should end inside a stretch";
    const search::filter_budget after_small = scan("small");
    EXPECT_EQ(after_small.two_way_left(), 0u);
    EXPECT_EQ(after_small.stretch(), search::first_stretch);
}

// Lines of a periodic text or of one byte, some of them holding the pattern, one hit placed
// across each block boundary; patterns from one byte to past the block size.
TEST(block_scan, writes_what_the_line_walk_writes_on_worst_cases) {
    test_support::temp_directory directory;
    const std::string path = (directory / "data").string();
    constexpr std::size_t block = 4096;
    std::mt19937_64 random(5);
    struct case_ {
        const char* unit;
        std::size_t pattern_length;
        std::size_t line_length;
    };
    for (const case_& c : {case_{"0", 1, 50}, case_{"0", 3000, 2999}, case_{"0", 3000, 3000},
                           case_{"ab", 2, 7}, case_{"ab", 501, 1400}, case_{"ab", block + 9, 9000},
                           case_{"acgt", 40, 60}, case_{"0", 2 * block + 1, 3 * block}}) {
        const std::string line = repeated(c.unit, c.line_length);
        std::string pattern = repeated(c.unit, c.pattern_length);
        pattern.back() = pattern.back() == 'b' ? 'a' : 'b'; // breaks the period at its end
        std::string bytes;
        while (bytes.size() < 12 * block) {
            std::string next = line;
            if (random() % 5 == 0) {
                next += pattern;
            }
            bytes += next + "\n";
        }
        for (std::size_t boundary = block; boundary + pattern.size() < bytes.size();
             boundary += 3 * block) {
            bytes.replace(boundary - random() % pattern.size(), pattern.size(), pattern);
        }
        test_support::write_file(path, bytes);
        const std::string expected = walked(path, pattern);
        for (const auto* kernels : search::runnable_kernels()) {
            for (const std::size_t block_size : {block, std::size_t{1} << 20}) {
                ASSERT_EQ(scanned(path, pattern, *kernels, block_size), expected)
                    << kernels->name << ", unit " << c.unit << ", pattern of " << c.pattern_length
                    << ", block " << block_size;
            }
        }
    }
}

} // namespace
