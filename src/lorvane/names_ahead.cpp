// The list's names past the one the plain path read last, read with pread.
#include "names_ahead.hpp"

#include "runtime_services/failures.hpp"

#include <cassert>
#include <cstring>
#include <span>

namespace lorvane {
namespace {

// A thousand names of the headers' length, and any name that opens (PATH_MAX is 4,096).
constexpr std::size_t block_bytes = std::size_t{64} << 10;

} // namespace

void names_ahead::start_at(std::uint64_t offset) {
    begin_ = end_ = 0;
    offset_ = offset;
    stuck_ = false;
}

bool names_ahead::next(runtime::input_file& list, std::string& name) {
    for (;;) {
        const char* from = block_.get() + begin_;
        if (const void* line_feed =
                begin_ < end_ ? std::memchr(from, '\n', end_ - begin_) : nullptr) {
            const std::size_t length =
                static_cast<std::size_t>(static_cast<const char*>(line_feed) - from);
            name.assign(from, length);
            begin_ += length + 1;
            check();
            return true;
        }
        // A last name without its line feed may still grow: the plain path reads it.
        if (!fill(list)) {
            return false;
        }
    }
}

// Reads on behind the bytes held; false where nothing more came.
bool names_ahead::fill(runtime::input_file& list) {
    if (!block_) {
        block_ = std::make_unique<char[]>(block_bytes);
    }
    const std::size_t held = end_ - begin_;
    std::memmove(block_.get(), block_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
    stuck_ = stuck_ || held == block_bytes;
    if (stuck_) {
        return false;
    }
    std::size_t got = 0;
    try {
        got = list.read_at(offset_, std::span(block_.get() + held, block_bytes - held));
    } catch (const runtime::io_error&) {
        return false; // the plain path's own read meets it, or not
    }
    end_ += got;
    offset_ += got;
    check();
    return got > 0;
}

void names_ahead::check() const {
    assert(begin_ <= end_ && end_ <= block_bytes);
}

} // namespace lorvane
