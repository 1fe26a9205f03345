// tools/nss-server/VideoUnavailable.cpp - the real-video functions for a build without FFmpeg
// (the Windows cross build): both refuse, saying why.
#include "tools/nss-server/VideoSource.h"

namespace kavrel::nss {

// Gives callers the same functions as the FFmpeg build, each returning false after writing its
// reason to *error when that is not null, so they take their ordinary failure path. Frames, lists
// and SourceVideo are left untouched.
struct PatternEncoder::State {};

PatternEncoder::PatternEncoder() = default;
// State is never created here, but the unique_ptr's destructor needs a complete type, so the empty
// definition has to stay above.
PatternEncoder::~PatternEncoder() = default;

bool PatternEncoder::Open(const PatternVideo&, std::string* error) {
  if (error != nullptr) *error = "this nss-server is built without FFmpeg: no --video";
  return false;
}

bool PatternEncoder::Next(std::vector<std::uint8_t>*, std::string* error) {
  if (error != nullptr) *error = "this nss-server is built without FFmpeg: no --video";
  return false;
}

bool EncodePattern(const PatternVideo&, std::vector<std::vector<std::uint8_t>>*,
                   std::string* error) {
  if (error != nullptr) *error = "this nss-server is built without FFmpeg: no --video";
  return false;
}

bool ReadMediaFile(const std::string&, std::int64_t, std::uint32_t, SourceVideo*,
                   std::vector<std::vector<std::uint8_t>>*, std::string* error) {
  if (error != nullptr) *error = "this nss-server is built without FFmpeg: no --media";
  return false;
}

}  // namespace kavrel::nss
