// Held reports: memory first, then an unnamed file, written out in order at their turn.
#include "held_report.hpp"

#include "runtime_services/failures.hpp"
#include "runtime_services/system_calls.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <utility>

namespace parallel {
namespace calls = runtime::system_calls;

// Each pass drops what the descriptor took, so a short write carries on from the first byte not
// yet written, and an interrupted one is tried again with nothing dropped.
void write_whole(int descriptor, std::string_view bytes, std::string_view output) {
    while (!bytes.empty()) {
        const ssize_t written = calls::write(descriptor, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0) {
            // A write that returns 0 sets no errno, so a reason is supplied here; looping on it
            // instead might never end.
            throw runtime::io_error(runtime::reason(output, ENOSPC));
        } else if (errno != EINTR) {
            throw runtime::io_error(runtime::reason(output, errno));
        }
    }
}

void send_whole(int descriptor, int file, std::uint64_t bytes, std::string_view output) {
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < bytes) {
        // sendfile moves offset on by what it sent, which is why the loop adds nothing itself and
        // the reads below can start exactly where it stopped.
        const ssize_t sent =
            calls::send_file(descriptor, file, &offset,
                             static_cast<std::size_t>(bytes - static_cast<std::uint64_t>(offset)));
        if (sent > 0 || (sent < 0 && errno == EINTR)) {
            continue;
        }
        if (sent < 0 && errno == EINVAL) {
            break; // the output takes no sendfile: the rest by reads and writes
        }
        throw runtime::io_error(runtime::reason(output, sent == 0 ? ENOSPC : errno));
    }
    std::array<char, 64 << 10> block;
    while (static_cast<std::uint64_t>(offset) < bytes) {
        const ssize_t got =
            calls::pread(file, block.data(),
                         static_cast<std::size_t>(std::min<std::uint64_t>(
                             block.size(), bytes - static_cast<std::uint64_t>(offset))),
                         offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means that the file ended before the promised bytes, which sets no errno
        // either.
        if (got <= 0) {
            throw runtime::io_error(runtime::reason(output, got == 0 ? EIO : errno));
        }
        write_whole(descriptor, {block.data(), static_cast<std::size_t>(got)}, output);
        offset += got;
    }
}

held_report::held_report(memory_share& share, std::string directory)
    : share_(&share), directory_(std::move(directory)) {}

// The counts are taken and left at 0, so that the moved-from report's destructor gives nothing
// back to the share; otherwise the same bytes would be subtracted twice.
held_report::held_report(held_report&& other) noexcept
    : share_(other.share_), directory_(std::move(other.directory_)),
      memory_(std::move(other.memory_)), in_memory_(std::exchange(other.in_memory_, 0)),
      before_file_(std::exchange(other.before_file_, 0)), file_(std::move(other.file_)),
      file_bytes_(std::exchange(other.file_bytes_, 0)), refused_(other.refused_) {}

held_report::~held_report() {
    share_->used -= in_memory_;
}

bool held_report::hold(std::string_view bytes) {
    // Once the file is open, memory is passed over even where the share has room, since later
    // bytes must follow the file's. With most 100 and used 90, 20 bytes open the file, and 5 more
    // then go there too.
    const bool to_memory = !file_.is_open() && share_->used + bytes.size() <= share_->most;
    if (!to_memory && !refused_) {
        // The file may take only a part: of 10 bytes with 4 taken, the other 6 go to memory below,
        // even beyond the share's most.
        bytes.remove_prefix(spill(bytes));
        refused_ = !bytes.empty();
    }
    if (!bytes.empty()) {
        memory_.emplace_back(bytes);
        in_memory_ += bytes.size();
        share_->used += bytes.size();
        // Only chunks held while no file is open count as before it; this includes those kept
        // because the file could not be made.
        before_file_ += file_.is_open() ? 0 : 1;
    }
    return !refused_;
}

// How many of bytes the file took, made at the first call; fewer when it refuses.
std::size_t held_report::spill(std::string_view bytes) {
    if (!file_.is_open()) {
        file_.reset(calls::open_unnamed_file(directory_.c_str()));
        if (!file_.is_open()) {
            return 0;
        }
    }
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const ssize_t written =
            calls::write(file_.get(), bytes.data() + taken, bytes.size() - taken);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        taken += static_cast<std::size_t>(written);
        // Counted write by write, so that a spill cut short still leaves the exact length that
        // write_out sends.
        file_bytes_ += written;
    }
    return taken;
}

std::uint64_t held_report::write_out(int descriptor, std::string_view output) {
    std::uint64_t written = static_cast<std::uint64_t>(file_bytes_);
    for (std::size_t chunk = 0; chunk < before_file_; ++chunk) {
        write_whole(descriptor, memory_[chunk], output);
        written += memory_[chunk].size();
    }
    // With no file made, file_bytes_ is 0 and send_whole returns without touching the descriptor.
    send_whole(descriptor, file_.get(), static_cast<std::uint64_t>(file_bytes_), output);
    file_.reset();
    file_bytes_ = 0;
    for (std::size_t chunk = before_file_; chunk < memory_.size(); ++chunk) {
        write_whole(descriptor, memory_[chunk], output);
        written += memory_[chunk].size();
    }
    memory_.clear();
    before_file_ = 0;
    // Reached only when every write succeeded; after a throw, in_memory_ still stands and the
    // destructor returns it to the share.
    share_->used -= in_memory_;
    in_memory_ = 0;
    return written;
}

} // namespace parallel
