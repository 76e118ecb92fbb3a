// What the program says on standard error, and the standard descriptors it holds at start.
#include "diagnostics.hpp"

#include "failures.hpp"
#include "system_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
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

    void append_escaped(text bytes) {
        for (const char byte : bytes) {
            const auto code = static_cast<unsigned char>(byte);
            if (code >= 0x20 && code != 0x7f && byte != '\\') {
                append(text(&byte, 1));
            } else if (const char* named = escape_name(byte)) {
                append(named);
            } else {
                constexpr char digits[] = "0123456789abcdef";
                const char hex[] = {'\\', 'x', digits[code >> 4], digits[code & 0xf]};
                append(text(hex, sizeof hex));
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
    static const char* escape_name(char byte) {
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
