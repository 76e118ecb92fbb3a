// The hand-over at a file's turn: whether a record read ahead may give the plain path its
// file, and the plain path's own open where it gives none.
#pragma once

#include "look_records.hpp"
#include "runtime_services/text_io.hpp"

#include <functional>
#include <string>
#include <sys/stat.h>

namespace lorvane {

// Whether the record's name still leads to the file its look found, unchanged since: its
// block was read after the look, so it is the file as it stands now, which now then describes.
bool still_the_same(const record& listed, struct stat& now);

// Whether name leads through a magic link of /proc (ELOOP, as a loop of links does) or to a
// file made when read: at its turn it must see only what the plain path holds.
bool leads_into_own_state(const std::string& name);

// Whether error says the process or the system has no descriptor left.
bool out_of_descriptors(int error);

// Opens name as runtime::open does. Where the process or the system has no descriptor left,
// give_back is asked to give some back, and the open is made again while it does: the file at
// its turn comes before those after it.
void open_by_name(runtime::file_handle& file, const std::string& name,
                  const std::function<bool()>& give_back);

} // namespace lorvane
