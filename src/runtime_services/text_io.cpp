// The text file service: opening, buffered reading and writing, closing.
#include "text_io.hpp"

#include "descriptor.hpp"
#include "failures.hpp"
#include "open_rules.hpp"
#include "system_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace runtime {
namespace {

constexpr std::size_t input_buffer_size = std::size_t{64} << 10;
constexpr std::size_t output_buffer_size = std::size_t{256} << 10;

[[noreturn]] void fail(const file_handle& file, int error) {
    throw io_error(file.name + ": " + std::strerror(error));
}

input_state& input_of(file_handle& file) {
    return std::get<input_state>(file.state);
}

output_state& output_of(file_handle& file) {
    return std::get<output_state>(file.state);
}

void ensure_buffer(input_state& input) {
    if (!input.buffer) {
        input.capacity = input_buffer_size;
        input.buffer = std::make_unique<char[]>(input.capacity);
    }
}

void ensure_buffer(output_state& output) {
    if (!output.buffer) {
        output.capacity = output_buffer_size;
        output.buffer = std::make_unique<char[]>(output.capacity + output_overrun);
    }
}

// One read, which a probe of the cache may take: bytes not cached yet are then read as usual.
ssize_t read_once(file_handle& file, char* into, std::size_t count) {
    input_state& input = input_of(file);
    if (input.probe == cache_probe::asked) {
        const ssize_t got = system_calls::read_cached(file.descriptor, into, count);
        if (got >= 0) {
            input.probe = cache_probe::off;
            return got;
        }
        // Not cached yet, or a system that cannot tell (a file system without the flag, a
        // kernel without the call, a filter that refuses it): the read is made as usual. Any
        // other failure is the read's own.
        if (errno == EAGAIN) {
            input.probe = cache_probe::missed;
        } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS || errno == EPERM) {
            input.probe = cache_probe::refused;
        } else {
            return got;
        }
    }
    return system_calls::read(file.descriptor, into, count);
}

std::size_t read_descriptor(file_handle& file, char* into, std::size_t count) {
    for (;;) {
        const ssize_t got = read_once(file, into, count);
        if (got >= 0) {
            input_state& input = input_of(file);
            if (got == 0) {
                input.ended = true;
            }
            input.bytes_read += static_cast<std::size_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            fail(file, errno);
        }
    }
}

// Reads more input behind what is buffered; false once the file has ended.
bool fill(file_handle& file) {
    input_state& input = input_of(file);
    if (input.ended) {
        return false;
    }
    ensure_buffer(input);
    const std::size_t held = input.end - input.begin;
    std::memmove(input.buffer.get(), input.buffer.get() + input.begin, held);
    input.begin = 0;
    input.end = held;
    input.end += read_descriptor(file, input.buffer.get() + held, input.capacity - held);
    return !input.ended;
}

void write_all(file_handle& file, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = system_calls::write(file.descriptor, bytes, count);
        if (written > 0) {
            bytes += written;
            count -= static_cast<std::size_t>(written);
        } else if (written == 0) {
            fail(file, ENOSPC);
        } else if (errno != EINTR) {
            fail(file, errno);
        }
    }
}

// Closes the descriptor and forgets what was buffered; returns the close's errno, or 0.
int release(file_handle& file) noexcept {
    int error = 0;
    if (file.descriptor >= 0 && system_calls::close(file.descriptor) != 0) {
        error = errno;
    }
    file.descriptor = -1;
    if (input_state* input = std::get_if<input_state>(&file.state)) {
        input->begin = input->end = 0;
        input->ended = false;
        input->size_at_open = input->bytes_read = 0;
        input->probe = cache_probe::off;
    } else if (output_state* output = std::get_if<output_state>(&file.state)) {
        output->pending = 0;
    }
    return error;
}

// Regular files and pipes are known by identity: those are what the report could read back.
// Block devices are read again as easily as files.
void describe(file_handle& file, const struct stat& status) {
    file.seekable = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
    file.identity.reset();
    if (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) {
        file.identity = {status.st_dev, status.st_ino};
    }
}

// Standard output, described once: which regular file or pipe it writes to, if any.
file_handle standard_output() {
    file_handle output = attach(1, file_mode::out_file, "standard output");
    struct stat status {};
    if (system_calls::fstat(1, &status) == 0) {
        describe(output, status);
    }
    return output;
}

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

file_handle::file_handle(file_handle&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1)), seekable(other.seekable),
      identity(std::move(other.identity)), name(std::move(other.name)),
      state(std::move(other.state)) {
    // The moved-from handle is closed and holds nothing.
    other.seekable = false;
    other.identity.reset();
    if (input_state* input = std::get_if<input_state>(&other.state)) {
        *input = input_state{};
    } else if (output_state* output = std::get_if<output_state>(&other.state)) {
        *output = output_state{};
    }
}

file_handle::~file_handle() {
    release(*this);
}

file_handle attach(int descriptor, file_mode mode, std::string name) {
    file_handle file;
    file.descriptor = descriptor;
    file.name = std::move(name);
    if (mode == file_mode::out_file) {
        output_state output;
        output.line_buffered = system_calls::isatty(descriptor) == 1;
        file.state = std::move(output);
    }
    return file;
}

namespace {

// The handle takes descriptor, just opened on path, unless open's rules refuse what it is;
// known, when given, is what the descriptor is open on.
void take_descriptor(file_handle& file, const std::string& path, owned_descriptor descriptor,
                     const struct stat* known = nullptr) {
    struct stat status {};
    if (known != nullptr) {
        status = *known;
    } else if (system_calls::fstat(descriptor.get(), &status) != 0) {
        const int error = errno;
        throw name_error(path + ": " + std::strerror(error), error);
    }
    if (const std::optional<refusal> refusal = refused(path, &status)) {
        raise(*refusal);
    }
    release(file);
    file.descriptor = descriptor.release();
    // A handle read before keeps its buffer.
    if (!std::holds_alternative<input_state>(file.state)) {
        file.state = input_state{};
    }
    input_state& input = input_of(file);
    input.size_at_open = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    describe(file, status);
    file.name = path;
}

// A short read that ends at the size seen at open is the end: that saves a read of nothing
// for each small file. A size of 0 says nothing, as in /proc; a file read past its size has
// grown, and is read on to a read of nothing.
bool ends_at_size(const input_state& input, std::size_t got, std::size_t asked) {
    return got < asked && input.size_at_open != 0 && input.bytes_read == input.size_at_open;
}

} // namespace

bool is_the_output(const file_identity& identity) {
    const file_identity& output = current_output().identity;
    return output.has_value() && output == identity;
}

void open(file_handle& file, text name) {
    if (const std::optional<refusal> refusal = refused(name)) {
        raise(*refusal);
    }
    const std::string path(name);
    int descriptor;
    do {
        descriptor = system_calls::open_for_reading(path.c_str());
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        const int error = errno;
        throw name_error(path + ": " + std::strerror(error), error);
    }
    take_descriptor(file, path, owned_descriptor(descriptor));
}

void open_ahead(file_handle& file, text name, owned_descriptor descriptor, read_ahead block,
                const struct stat& status) {
    take_descriptor(file, std::string(name), std::move(descriptor), &status);
    if (block.bytes == nullptr) {
        return;
    }
    input_state& input = input_of(file);
    input.buffer = std::move(block.bytes);
    input.capacity = block.asked;
    input.end = block.count;
    input.bytes_read = block.count;
    input.ended = block.count == 0 || ends_at_size(input, block.count, block.asked);
}

void recheck_end(file_handle& file) {
    input_of(file).ended = false;
}

void probe_cache(file_handle& file) {
    input_of(file).probe = cache_probe::asked;
}

cache_probe probed(const file_handle& file) {
    const input_state* input = std::get_if<input_state>(&file.state);
    return input != nullptr ? input->probe : cache_probe::off;
}

void close(file_handle& file) {
    if (file.mode() == file_mode::in_file) {
        release(file);
        return;
    }
    try {
        flush(file);
    } catch (...) {
        release(file);
        throw;
    }
    // A file system may report a failed write only here.
    if (const int error = release(file)) {
        fail(file, error);
    }
}

bool end_of_file(file_handle& file) {
    input_state& input = input_of(file);
    while (input.end - input.begin < 2 && fill(file)) {
    }
    const std::size_t held = input.end - input.begin;
    return held == 0 || (held == 1 && input.buffer[input.begin] == '\n');
}

std::size_t get_line(file_handle& file, std::span<char> item) {
    input_state& input = input_of(file);
    std::size_t stored = 0;
    while (stored < item.size()) {
        if (input.begin == input.end && !fill(file)) {
            break;
        }
        const char* from = input.buffer.get() + input.begin;
        const std::size_t take = std::min(input.end - input.begin, item.size() - stored);
        const void* line_feed = std::memchr(from, '\n', take);
        const std::size_t count =
            line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - from) : take;
        std::memcpy(item.data() + stored, from, count);
        stored += count;
        input.begin += count;
        if (line_feed) {
            ++input.begin;
            break;
        }
    }
    return stored;
}

std::uint64_t bytes_left(const file_handle& file) {
    const input_state& input = std::get<input_state>(file.state);
    const std::uint64_t taken = input.bytes_read - (input.end - input.begin);
    return input.size_at_open > taken ? input.size_at_open - taken : 0;
}

std::size_t read_some(file_handle& file, std::span<char> into) {
    input_state& input = input_of(file);
    if (input.begin < input.end) {
        const std::size_t take = std::min(input.end - input.begin, into.size());
        std::memcpy(into.data(), input.buffer.get() + input.begin, take);
        input.begin += take;
        return take;
    }
    if (input.ended) {
        return 0;
    }
    const std::size_t got = read_descriptor(file, into.data(), into.size());
    if (ends_at_size(input, got, into.size())) {
        input.ended = true;
    }
    return got;
}

bool input_exhausted(const file_handle& file) {
    const input_state& input = std::get<input_state>(file.state);
    return input.ended && input.begin == input.end;
}

std::size_t read_at(file_handle& file, std::uint64_t offset, std::span<char> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got =
            system_calls::pread(file.descriptor, into.data() + done, into.size() - done,
                                static_cast<off_t>(offset + done));
        if (got == 0) {
            break;
        }
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            fail(file, errno);
        }
    }
    return done;
}

char* output_room(file_handle& file, std::size_t count) {
    output_state& output = output_of(file);
    ensure_buffer(output);
    if (count > output.capacity || output.line_buffered) {
        return nullptr;
    }
    if (count > output.capacity - output.pending) {
        flush(file);
    }
    char* const room = output.buffer.get() + output.pending;
    output.pending += count;
    return room;
}

std::span<char> output_free(file_handle& file) {
    output_state& output = output_of(file);
    ensure_buffer(output);
    if (output.line_buffered) {
        return {};
    }
    return {output.buffer.get() + output.pending, output.capacity - output.pending};
}

void output_used(file_handle& file, std::size_t count) {
    output_of(file).pending += count;
}

void flush(file_handle& file) {
    output_state& output = output_of(file);
    const std::size_t pending = std::exchange(output.pending, 0);
    write_all(file, output.buffer.get(), pending);
}

void put(file_handle& file, text item) {
    output_state& output = output_of(file);
    ensure_buffer(output);
    if (item.size() > output.capacity - output.pending) {
        flush(file);
        if (item.size() >= output.capacity) {
            write_all(file, item.data(), item.size());
            return;
        }
    }
    std::memcpy(output.buffer.get() + output.pending, item.data(), item.size());
    output.pending += item.size();
}

void put(text item) {
    put(current_output(), item);
}

void put_line(text item) {
    put(item);
    new_line();
}

void new_line(file_handle& file, int spacing) {
    for (int line = 0; line < spacing; ++line) {
        put(file, "\n");
    }
    if (output_of(file).line_buffered) {
        flush(file);
    }
}

void new_line(int spacing) {
    new_line(current_output(), spacing);
}

file_handle& current_input() {
    static file_handle input = attach(0, file_mode::in_file, "standard input");
    return input;
}

file_handle& current_output() {
    static file_handle output = standard_output();
    return output;
}

void hold_standard_descriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        struct stat status {};
        if (system_calls::fstat(descriptor, &status) == 0 || errno != EBADF) {
            continue;
        }
        // Descriptors below this one are open, so the lowest free one is this.
        if (system_calls::open_for_reading("/dev/null") < 0) {
            throw io_error(std::string("/dev/null: ") + std::strerror(errno));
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
