// record/RecordVolume.h - the two file-system services the record writer needs beyond the C
// library's streams: the total free space of a folder's volume and a rename that never
// replaces an existing file.
//
// Kept here, on std::filesystem, until the platform layer offers the same services.
#pragma once

#include <cstdint>

namespace kavrel::record_volume {

// Total free bytes (not only the caller's share) of the volume that holds folder; false when
// the volume cannot be queried.
bool TotalFreeBytes(const char* folder, std::uint64_t* freeBytes);

// Gives from the name to; fails, changing nothing, when a file named to exists.
bool RenameNoReplace(const char* from, const char* to);

}  // namespace kavrel::record_volume
