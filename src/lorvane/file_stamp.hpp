// What a look at a file found of it, so that a block read after the look can be trusted later.
#pragma once

#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

namespace lorvane {

// The file a look found and what it was then: a block read after the look is the file as it
// stands later only while its name leads to the same inode with the same size and times.
struct file_stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static file_stamp of(const struct stat& status);
    bool operator==(const file_stamp& other) const;
};

// Whether the file was changed so lately, by the clock's now, that a change after this look
// might leave its size and times as they are.
bool changed_lately(const struct stat& status, const timespec& now);

} // namespace lorvane
