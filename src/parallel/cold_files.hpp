// A part's files asked of the disk at once, where they are not in the page cache.
#pragma once

namespace parallel {

// Where the first regular file named in names is not in the page cache, asks the kernel for
// the first block of each regular file of the part (POSIX_FADV_WILLNEED), so that the disk
// has them all in its queue while the walk reads them at their turn, as one run's look-ahead
// ring keeps up to 128 in flight. Each is looked at first and opened through its look: no FIFO,
// device or file of /proc is opened. names: the part's names, read without moving its offset.
void ask_for_cold_files(int names);

} // namespace parallel
