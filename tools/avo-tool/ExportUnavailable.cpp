// tools/avo-tool/ExportUnavailable.cpp - export for a build without FFmpeg (the Windows cross
// build): it refuses, saying why; info, check and extract work as everywhere.
#include "tools/avo-tool/RecordExport.h"

namespace kavrel::avo {

bool ExportRecord(const std::string&, const std::string&, const ExportAudio&, ExportReport*,
                  std::string* error, bool) {
  if (error != nullptr) *error = "this avo-tool is built without FFmpeg: no export";
  return false;
}

}  // namespace kavrel::avo
