// What a look at a file found of it.
#include "file_stamp.hpp"

namespace lorvane {
namespace {

bool same_time(const timespec& one, const timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

bool later(const timespec& one, const timespec& other) {
    return one.tv_sec > other.tv_sec || (one.tv_sec == other.tv_sec && one.tv_nsec > other.tv_nsec);
}

} // namespace

file_stamp file_stamp::of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool file_stamp::operator==(const file_stamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed);
}

// Within two seconds where the file system keeps whole seconds (FAT keeps two), within a few
// ticks of the kernel's coarse clock, which stamps changes, elsewhere (10 ms at 100 Hz).
bool changed_lately(const struct stat& status, const timespec& now) {
    constexpr long long coarse_grain_ns = 2'000'000'000;
    constexpr long long fine_grain_ns = 20'000'000;
    const bool whole_seconds = status.st_mtim.tv_nsec == 0 && status.st_ctim.tv_nsec == 0;
    const timespec& last = later(status.st_mtim, status.st_ctim) ? status.st_mtim : status.st_ctim;
    const long long since = (static_cast<long long>(now.tv_sec) - last.tv_sec) * 1'000'000'000 +
                            (now.tv_nsec - last.tv_nsec);
    return since < (whole_seconds ? coarse_grain_ns : fine_grain_ns);
}

} // namespace lorvane
