// The trailer of a part's report: written by the part, read back by the run.
#include "part_trailer.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace parallel {
namespace {

// Marks the line, so that a report cut short is not read as one that ended.
constexpr std::string_view mark = "lorvane-part-end";
// Count of the numbers that format_trailer writes and parse_trailer_line demands. Their order is
// the format: values[i] is entry i, from 0, of the list in format_trailer, so a number added there
// needs its own index in the parser and a new count here.
constexpr std::size_t numbers = 12;

} // namespace

std::uint64_t hash_names(std::string_view bytes, std::uint64_t hash) {
    for (const char byte : bytes) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and
        // two hosts could hash the same names differently.
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3;
    }
    return hash;
}

// The two sizes go last so that a reader holding the line can step back over the words, which may
// therefore hold spaces and line feeds unescaped. With first "abc" and second empty, the line ends
// in " 3 0".
std::string format_trailer(const part_trailer& trailer) {
    std::string bytes = trailer.first;
    bytes.append(trailer.second).append("\n").append(mark);
    for (const std::uint64_t number :
         {trailer.sequence, static_cast<std::uint64_t>(trailer.end.kind), trailer.end.line,
          trailer.walked, trailer.lines, static_cast<std::uint64_t>(trailer.error),
          static_cast<std::uint64_t>(trailer.says_name), trailer.name_bytes, trailer.names_hash,
          trailer.report_bytes, std::uint64_t{trailer.first.size()},
          std::uint64_t{trailer.second.size()}}) {
        bytes.append(" ").append(std::to_string(number));
    }
    return bytes + "\n";
}

void note_missing(part_trailer& trailer, const runtime::name_error& missing) {
    trailer.error = missing.error();
    trailer.says_name = missing.says_name();
    // With no name to say, the reason moves into first and second stays empty; missing_name reads
    // them back by the same flag.
    trailer.first = missing.says_name() ? missing.name() : missing.why();
    trailer.second = missing.says_name() ? missing.why() : "";
}

runtime::name_error missing_name(const part_trailer& trailer) {
    return trailer.says_name ? runtime::name_error(trailer.first, trailer.second, trailer.error)
                             : runtime::name_error::unnamed(trailer.first, trailer.error);
}

std::optional<trailer_line> parse_trailer_line(std::string_view end) {
    if (end.size() < 2 || end.back() != '\n') {
        return std::nullopt;
    }
    // Starting at size - 2 skips the line's own line feed and finds the one before the mark. For
    // "\nX\n" that is offset 0: a line of one byte and a line_size of 3.
    const std::size_t before = end.rfind('\n', end.size() - 2);
    if (before == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view line = end.substr(before + 1, end.size() - before - 2);
    if (!line.starts_with(mark)) {
        return std::nullopt;
    }
    line.remove_prefix(mark.size());
    std::vector<std::uint64_t> values;
    while (!line.empty() && line.front() == ' ' && values.size() < numbers) {
        line.remove_prefix(1);
        std::uint64_t value = 0;
        // For an unsigned value from_chars takes neither a leading space nor a sign, and a number
        // past 64 bits is an error, so each of these refuses the line.
        const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc() || stop == line.data()) {
            return std::nullopt;
        }
        values.push_back(value);
        line.remove_prefix(static_cast<std::size_t>(stop - line.data()));
    }
    // A thirteenth number leaves line non-empty, a missing one leaves values short. The count is
    // tested before values[1] and values[6] are read, and the kind's range before it is cast to
    // part_end.
    if (!line.empty() || values.size() != numbers ||
        values[1] > static_cast<std::uint64_t>(part_end::failed) || values[6] > 1) {
        return std::nullopt;
    }
    trailer_line read;
    read.trailer.sequence = values[0];
    read.trailer.end.kind = static_cast<part_end>(values[1]);
    read.trailer.end.line = values[2];
    read.trailer.walked = values[3];
    read.trailer.lines = values[4];
    read.trailer.error = static_cast<int>(values[5]);
    read.trailer.says_name = values[6] == 1;
    read.trailer.name_bytes = values[7];
    read.trailer.names_hash = values[8];
    read.trailer.report_bytes = values[9];
    read.first_size = values[10];
    read.second_size = values[11];
    read.line_size = end.size() - before;
    return read;
}

std::optional<part_trailer> parse_trailer(std::string_view whole) {
    const std::optional<trailer_line> line =
        parse_trailer_line(whole.substr(whole.size() - std::min(whole.size(), trailer_window)));
    // The sizes must account for whole exactly: words of 3 and 0 bytes before a line_size of 60
    // need 63 bytes.
    if (!line || line->first_size + line->second_size + line->line_size != whole.size()) {
        return std::nullopt;
    }
    part_trailer trailer = line->trailer;
    trailer.first = whole.substr(0, line->first_size);
    trailer.second = whole.substr(line->first_size, line->second_size);
    return trailer;
}

} // namespace parallel
