// A file open for reading.
#include "input_file.hpp"

#include "failures.hpp"
#include "system_calls.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace runtime {
namespace {

// Lines are read through a buffer this large: a list of names or a pattern in one read or few.
constexpr std::size_t line_buffer_size = std::size_t{64} << 10;

[[noreturn]] void fail(const std::string& name, int error) {
    throw io_error(reason(name, error));
}

} // namespace

file_identity identity_of(const struct stat& status) {
    if (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) {
        return std::pair(status.st_dev, status.st_ino);
    }
    return std::nullopt;
}

// The moved-from file is closed and holds nothing.
input_file::input_file(input_file&& other) noexcept
    : descriptor_(std::move(other.descriptor_)), name_(std::move(other.name_)),
      seekable_(std::exchange(other.seekable_, false)),
      identity_(std::exchange(other.identity_, std::nullopt)), buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)), begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)), ended_(std::exchange(other.ended_, false)),
      whole_block_(std::exchange(other.whole_block_, false)),
      size_at_open_(std::exchange(other.size_at_open_, 0)),
      bytes_read_(std::exchange(other.bytes_read_, 0)) {}

void input_file::take(owned_descriptor descriptor, std::string name, const struct stat& status) {
    close();
    descriptor_ = std::move(descriptor);
    name_ = std::move(name);
    seekable_ = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
    identity_ = identity_of(status);
    size_at_open_ = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
}

void input_file::attach(int descriptor, std::string name) {
    close();
    descriptor_.reset(descriptor);
    name_ = std::move(name);
}

void input_file::take_read_ahead(read_ahead block) {
    if (block.bytes == nullptr) {
        return;
    }
    buffer_ = std::move(block.bytes);
    capacity_ = block.asked;
    begin_ = 0;
    end_ = block.count;
    bytes_read_ = block.count;
    ended_ = block.count == 0 || ends_at_size(block.count, block.asked);
    whole_block_ = ended_;
    check();
}

read_ahead input_file::take_whole_block() {
    if (!whole_block_ || begin_ != 0) {
        return {};
    }
    read_ahead block{std::move(buffer_), capacity_, end_};
    capacity_ = begin_ = end_ = 0;
    whole_block_ = false;
    check();
    return block;
}

int input_file::close() noexcept {
    const int error = descriptor_.reset();
    seekable_ = false;
    identity_.reset();
    begin_ = end_ = 0;
    ended_ = whole_block_ = false;
    size_at_open_ = bytes_read_ = 0;
    return error;
}

cache_answer input_file::ask_cache_first_block(std::size_t block) {
    for (;;) {
        char byte = 0;
        if (system_calls::read_cached(descriptor_.get(), &byte, 1, 0) >= 0) {
            return cache_answer::cached;
        }
        // A file system without the flag cannot tell for its files; a kernel without the call,
        // or a filter that refuses it, for any. Any other failure is left to the file's read.
        if (errno == EAGAIN) {
            // The probe's read of one byte set the kernel's read-ahead going one small window
            // at a time (a cold 32 MiB file: 12 ms, up to 50, against 9.8): the first block is
            // asked for whole, as the first read would have asked.
            system_calls::advise_will_need(descriptor_.get(), 0, block);
            return cache_answer::missed;
        }
        if (errno == EOPNOTSUPP || errno == EINVAL) {
            return cache_answer::unknown;
        }
        if (errno == ENOSYS || errno == EPERM) {
            return cache_answer::refused;
        }
        if (errno != EINTR) {
            return cache_answer::cached;
        }
    }
}

std::size_t input_file::read_descriptor(char* into, std::size_t count) {
    for (;;) {
        const ssize_t got = system_calls::read(descriptor_.get(), into, count);
        if (got >= 0) {
            ended_ = ended_ || got == 0;
            bytes_read_ += static_cast<std::size_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            fail(name_, errno);
        }
    }
}

// A short read that ends at the size seen at open is the end: that saves a read of nothing
// for each small file. A size of 0 says nothing, as in /proc; a file read past its size has
// grown, and is read on to a read of nothing.
bool input_file::ends_at_size(std::size_t got, std::size_t asked) const {
    return got < asked && size_at_open_ != 0 && bytes_read_ == size_at_open_;
}

std::size_t input_file::read_block(std::span<char> into) {
    if (begin_ < end_) {
        const std::size_t take = std::min(end_ - begin_, into.size());
        std::memcpy(into.data(), buffer_.get() + begin_, take);
        begin_ += take;
        return take;
    }
    if (ended_) {
        return 0;
    }
    const std::size_t got = read_descriptor(into.data(), into.size());
    ended_ = ended_ || ends_at_size(got, into.size());
    return got;
}

std::size_t input_file::read_at(std::uint64_t offset, std::span<char> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got =
            system_calls::pread(descriptor_.get(), into.data() + done, into.size() - done,
                                static_cast<off_t>(offset + done));
        if (got == 0) {
            break;
        }
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            fail(name_, errno);
        }
    }
    return done;
}

std::uint64_t input_file::bytes_left() const {
    return size_at_open_ > taken() ? size_at_open_ - taken() : 0;
}

void input_file::take_held(std::size_t count) {
    assert(count <= end_ - begin_);
    begin_ += count;
}

void input_file::ensure_buffer() {
    if (!buffer_) {
        capacity_ = line_buffer_size;
        buffer_ = allocate_aligned(capacity_);
    }
}

bool input_file::fill() {
    if (ended_) {
        return false;
    }
    ensure_buffer();
    const std::size_t held = end_ - begin_;
    std::memmove(buffer_.get(), buffer_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
    end_ += read_descriptor(buffer_.get() + held, capacity_ - held);
    check();
    return !ended_;
}

void input_file::check() const {
    assert(begin_ <= end_ && end_ <= capacity_);
    assert(bytes_read_ >= end_ - begin_);
}

} // namespace runtime
