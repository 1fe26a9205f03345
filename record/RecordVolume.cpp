// record/RecordVolume.cpp - free space and no-replace rename on std::filesystem.
#include "record/RecordVolume.h"

#include <filesystem>
#include <system_error>

namespace kavrel::record_volume {

bool TotalFreeBytes(const char* folder, std::uint64_t* freeBytes) {
  if (folder == nullptr || freeBytes == nullptr) return false;
  std::error_code error;
  // space_info::free is the volume's free total; available would be the caller's share.
  std::filesystem::space_info info = std::filesystem::space(folder, error);
  if (error || info.free == static_cast<std::uintmax_t>(-1)) return false;
  *freeBytes = info.free;
  return true;
}

bool RenameNoReplace(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  std::error_code error;
  // A hard link fails when the target exists, so no file is ever replaced; the old name goes
  // only once the new one stands.
  std::filesystem::create_hard_link(from, to, error);
  if (error) return false;
  std::filesystem::remove(from, error);
  return true;
}

}  // namespace kavrel::record_volume
