// What the program says on standard error, and the standard descriptors it holds at start.
#include "diagnostics.hpp"

#include "failures.hpp"
#include "system_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace runtime {
namespace {

// One line for standard error, made whole before it is written so that it goes out in one
// write and runs sharing a log cannot interleave it. Fixed room, so that "out of memory" can
// still be said; control bytes are escaped, so that a name cannot move a terminal's cursor or
// start a line of its own.
class diagnostic_line {
  public:
    // Past the room, the line is cut; its line feed always fits.
    void append(text bytes) {
        const std::size_t fits = std::min(bytes.size(), room - 1 - used_);
        std::memcpy(bytes_ + used_, bytes.data(), fits);
        used_ += fits;
    }

    // Valid UTF-8 as it is, so that a name in any script reads as written; control bytes,
    // C1 controls, the byte-order mark, invalid bytes and the backslash escaped, so that a name
    // cannot move a terminal's cursor, start a line of its own or hide a byte. quoted: the
    // double quote is escaped too.
    void append_escaped(text bytes, bool quoted = false) {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto code = static_cast<unsigned char>(bytes[at]);
            if (code >= 0x80) {
                const std::size_t size = shown_sequence(bytes.substr(at));
                if (size > 0) {
                    append(bytes.substr(at, size));
                    at += size;
                } else {
                    append_hex(code);
                    ++at;
                }
            } else if (const char* named = escape_name(bytes[at], quoted)) {
                append(named);
                ++at;
            } else if (code < 0x20 || code == 0x7f) {
                append_hex(code);
                ++at;
            } else {
                append(bytes.substr(at, 1));
                ++at;
            }
        }
    }

    // Ends the line and writes it, in one write unless the system takes only part of it.
    void write_out() noexcept {
        bytes_[used_] = '\n';
        const char* bytes = bytes_;
        std::size_t count = used_ + 1;
        while (count > 0) {
            const ssize_t written = system_calls::write(2, bytes, count);
            if (written > 0) {
                bytes += written;
                count -= static_cast<std::size_t>(written);
            } else if (written == 0 || errno != EINTR) {
                return;
            }
        }
    }

  private:
    void append_hex(unsigned char code) {
        constexpr char digits[] = "0123456789abcdef";
        const char hex[] = {'\\', 'x', digits[code >> 4], digits[code & 0xf]};
        append(text(hex, sizeof hex));
    }

    // The length of the UTF-8 sequence that bytes starts with when it is well formed (no
    // overlong form, no surrogate, at most U+10FFFF) and shown as it is: not a C1 control
    // (U+0080 to U+009F) nor the byte-order mark (U+FEFF). 0 otherwise.
    static std::size_t shown_sequence(text bytes) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
        const unsigned char lead = byte(0);
        const std::size_t size = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
        if (size == 0 || lead > 0xf4 || bytes.size() < size) {
            return 0;
        }
        std::uint32_t point = lead & (0x7f >> size);
        for (std::size_t at = 1; at < size; ++at) {
            if ((byte(at) & 0xc0) != 0x80) {
                return 0;
            }
            point = point << 6 | (byte(at) & 0x3f);
        }
        constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool valid =
            point >= least[size] && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff);
        const bool shown = point > 0x9f && point != 0xfeff;
        return valid && shown ? size : 0;
    }

    static const char* escape_name(char byte, bool quoted) {
        if (quoted && byte == '"') {
            return "\\\"";
        }
        switch (byte) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\\':
            return "\\\\";
        default:
            return nullptr;
        }
    }

    // Two escaped names of the longest that can be opened, at four bytes each, and their words.
    static constexpr std::size_t room = 2 * 4 * PATH_MAX + 1024;
    char bytes_[room];
    std::size_t used_ = 0; // bytes_[0, used_) is the line so far; used_ < room
};

} // namespace

void hold_standard_descriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        struct stat status {};
        if (system_calls::fstat(descriptor, &status) == 0 || errno != EBADF) {
            continue;
        }
        // Descriptors below this one are open, so the lowest free one is this.
        if (system_calls::open_for_reading("/dev/null") < 0) {
            throw io_error(reason("/dev/null", errno));
        }
    }
}

bool standard_error_is_terminal() noexcept {
    return system_calls::isatty(2) == 1;
}

void put_name_diagnostic(text name, text why, text hint) noexcept {
    diagnostic_line line;
    line.append("lorvane: \"");
    line.append_escaped(name, true);
    line.append("\": ");
    line.append_escaped(why);
    if (!hint.empty()) {
        line.append(" (");
        line.append(hint);
        line.append(")");
    }
    line.write_out();
}

void put_program_diagnostic(text program, text message) noexcept {
    diagnostic_line line;
    line.append(program);
    line.append(": ");
    line.append_escaped(message);
    line.write_out();
}

void put_diagnostic(text message, text also) noexcept {
    if (also == message) {
        also = {};
    }
    diagnostic_line line;
    line.append("lorvane: ");
    line.append_escaped(message);
    if (!also.empty()) {
        line.append("; ");
        line.append_escaped(also);
    }
    line.write_out();
}

} // namespace runtime
