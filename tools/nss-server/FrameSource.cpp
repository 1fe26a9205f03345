// tools/nss-server/FrameSource.cpp - synthetic frames and record-file replay.
#include "tools/nss-server/FrameSource.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

namespace kavrel::nss {

bool FrameSource::LoadRecord(const std::string& path, std::int64_t limit, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open record file " + path;
    return false;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (bytes.size() < kRecordHeaderSize) {
    *error = "record file " + path + " is shorter than its 192-byte header";
    return false;
  }
  std::size_t at = kRecordHeaderSize;
  while (at < bytes.size() && (limit < 0 || static_cast<std::int64_t>(recorded_.size()) < limit)) {
    FrameHeader header;
    const bool whole = FrameHeader::Read(bytes.data() + at, bytes.size() - at, &header);
    const std::uint64_t size = header.FrameSize64();
    if (!whole || size > bytes.size() - at) {
      std::fprintf(stderr,
                   "nss-server: note: record file %s: %zu trailing bytes at offset %zu "
                   "do not hold a whole frame; left out\n",
                   path.c_str(), bytes.size() - at, at);
      break;
    }
    recorded_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += static_cast<std::size_t>(size);
  }
  replay_ = true;
  return true;
}

void FrameSource::UseFrames(std::vector<std::vector<std::uint8_t>> frames) {
  recorded_ = std::move(frames);
  replay_ = true;
}

std::uint32_t FrameSource::Count() const {
  return replay_ ? static_cast<std::uint32_t>(recorded_.size()) : config_.frames;
}

std::vector<std::uint8_t> FrameSource::Frame(std::uint32_t i) const {
  return replay_ ? recorded_[i] : synthetic::BuildFrame(config_, i);
}

std::uint32_t FrameSource::SectionOf(std::uint32_t i) const {
  return replay_ ? 0 : synthetic::SectionOf(config_, i);
}

}  // namespace kavrel::nss
