// A part on another host: its names held in a file of memory, searched by workers on that
// host's cores, and the trailer after.
#include "remote_part.hpp"

#include "part_runner.hpp"
#include "part_trailer.hpp"

#include "lorvane/driver.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/descriptor.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/failures.hpp"
#include "runtime_services/system_calls.hpp"
#include "runtime_services/text_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace parallel {
namespace {
namespace calls = runtime::system_calls;

// Standard input copied into a file of memory, which the walk reads as a regular file; the
// part's lines, bytes and hash counted on the way. io_error where it cannot be.
runtime::owned_descriptor hold_names(part_trailer& counts) {
    runtime::owned_descriptor held(calls::make_memory_file("part"));
    if (!held.is_open()) {
        throw runtime::io_error(runtime::reason("a file of memory", errno));
    }
    std::array<char, 64 << 10> block;
    // Starts as a line feed so that empty input counts as no lines.
    char last = '\n';
    for (;;) {
        const ssize_t got = calls::read(0, block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw runtime::io_error(runtime::reason("standard input", errno));
        }
        if (got == 0) {
            break;
        }
        const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
        counts.lines += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        counts.name_bytes += bytes.size();
        // The running hash is passed back in, so where the reads happen to split the names does
        // not change the result.
        counts.names_hash = hash_names(bytes, counts.names_hash);
        last = bytes.back();
        // A write may take fewer bytes than it was offered, so the rest is offered again. A write
        // of 0 bytes is a failure too, else this loop could spin forever.
        for (std::string_view left = bytes; !left.empty();) {
            const ssize_t written = calls::write(held.get(), left.data(), left.size());
            if (written <= 0) {
                throw runtime::io_error(runtime::reason("a file of memory", errno));
            }
            left.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    // A last line without a line feed still counts: "a\nb" has one line feed and gives 2, as
    // "a\nb\n" does.
    counts.lines += last != '\n' ? 1 : 0;
    // The writes left the offset at the file's end; reading has to start at the first name.
    calls::seek(held.get(), 0, SEEK_SET);
    return held;
}

} // namespace

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // A negative char would shift to a negative index into digits; as unsigned, byte 0xe9
        // gives 14 and 9, so "e9".
        const auto value = static_cast<unsigned char>(byte);
        hex += digits[value >> 4];
        hex += digits[value & 15];
    }
    return hex;
}

// Reads what to_hex writes, so capital digits are refused, as is an odd length. An empty string
// gives empty bytes, not nullopt.
std::optional<std::string> from_hex(std::string_view digits) {
    auto value = [](char digit) {
        return digit >= '0' && digit <= '9'   ? digit - '0'
               : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                                              : -1;
    };
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t at = 0; at < digits.size(); at += 2) {
        const int high = value(digits[at]);
        const int low = value(digits[at + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

namespace {

// The trailer for the parts' end.
void note_end(part_trailer& trailer, const run_end& end) {
    trailer.end.kind = end.kind;
    trailer.end.line = end.line;
    trailer.report_bytes = end.report_bytes;
    trailer.walked =
        end.kind == part_end::complete ? end.line : std::max<std::uint64_t>(end.line, 1) - 1;
    if (end.kind != part_end::missing && end.kind != part_end::failed) {
        return;
    }
    // A host's worker sends its words as a trailer of their own. Just the error, the flag and the
    // two strings are taken from it; its counts are defaults and must not replace those in
    // trailer.
    const std::optional<part_trailer> said = parse_trailer(end.said);
    // The run's own words win over the worker's, and turn even a missing name into a failure.
    if (!end.words.empty()) {
        trailer.end.kind = part_end::failed;
        trailer.first = end.words;
    } else if (said) {
        trailer.error = said->error;
        trailer.says_name = said->says_name;
        trailer.first = said->first;
        trailer.second = said->second;
    } else {
        trailer.end.kind = part_end::failed;
        trailer.first = "a part's worker ended without saying why";
    }
}

} // namespace

int work_on_remote_part(const std::string& pattern, std::uint64_t sequence,
                        unsigned long output_inode) {
    part_trailer trailer;
    trailer.sequence = sequence;
    try {
        runtime::hold_standard_descriptors();
        runtime::leave_to_turn(static_cast<ino_t>(output_inode));
        // hold_names also fills the trailer's counts, so it has to run before the plan below reads
        // them. release hands the descriptor over to the file handle.
        runtime::file_handle names = runtime::attach(hold_names(trailer).release(),
                                                     runtime::file_mode::in_file, "alllist.txt");
        const std::uint64_t bytes = trailer.name_bytes;
        const runtime::unbounded_string searched(pattern.begin(), pattern.end());
        // The second argument is the mean bytes a line: 1000 bytes in 40 lines give 25. Both max
        // calls matter for empty input, where they avoid a division by zero and a mean of 0.
        run_plan plan = plan_parts(
            bytes, std::max<std::uint64_t>(1, bytes / std::max<std::uint64_t>(1, trailer.lines)),
            cores(), 0);
        plan.for_host = true;
        run_end end;
        {
            part_runner runner(searched, std::move(names), plan);
            end = runner.run();
        }
        note_end(trailer, end);
    } catch (...) {
        // The sequence and whatever was counted before the failure stay in the trailer, which is
        // still written below.
        trailer.end.kind = part_end::failed;
        trailer.first = lorvane::failure_words();
    }
    try {
        runtime::put(format_trailer(trailer));
        // Closing inside the try lets a failure thrown here turn the status into 1. Status 0 says
        // that the trailer went out, not that the search succeeded; that is in the trailer's kind.
        runtime::close(runtime::current_output());
        return 0;
    } catch (...) {
        // The trailer could not be delivered, so the words go out as a diagnostic instead.
        runtime::put_diagnostic(lorvane::failure_words());
        return 1;
    }
}

} // namespace parallel
