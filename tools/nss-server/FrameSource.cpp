// tools/nss-server/FrameSource.cpp - synthetic frames, record-file replay and the pattern.
#include "tools/nss-server/FrameSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "record/RecordFormat.h"
#include "wire/ByteOrder.h"

namespace kavrel::nss {

namespace {

// Empty when the header is a record's, else what is wrong with it, for the message. The size
// fields are not looked at: an unfinished record (sizes still 0) is served too. So is a
// header left all zero bytes: the frames file that tests write for a replay (gst/check does)
// and no other kind of file has.
std::string RecordHeaderFault(const std::uint8_t* header) {
  if (std::all_of(header, header + kRecordHeaderSize, [](std::uint8_t b) { return b == 0; })) {
    return {};
  }
  for (const RecordTagField& field : kRecordTagFields) {
    // Compares exactly four bytes, so a terminator after the tag text plays no part.
    if (std::memcmp(header + field.offset, field.tag, 4) != 0) {
      return std::string("no ") + field.tag + " tag at offset " + std::to_string(field.offset);
    }
  }
  // Gives an empty string on a match, so its result can be returned directly as the function's own
  // verdict.
  auto constant = [&](std::size_t offset, std::uint32_t value) -> std::string {
    const std::uint32_t found = LoadU32(header + offset);
    if (found == value) return {};
    return "offset " + std::to_string(offset) + " holds " + std::to_string(found) + ", not " +
           std::to_string(value);
  };
  for (const RecordConstantField& field : kRecordConstantFields) {
    if (std::string fault = constant(field.offset, field.value); !fault.empty()) return fault;
  }
  // LoadRecord starts reading at byte 192 whatever the header says, so a header that puts its
  // frames elsewhere has to be refused here.
  return constant(kRecordOffsetFramesStart, kRecordHeaderSize);
}

// Appends the tone's share of frame i to a frame that has no audio yet.
void AddTone(const synthetic::Tone& tone, std::uint32_t fps, std::uint32_t i,
             std::vector<std::uint8_t>* frame) {
  // The samples are worked out from i and fps alone, with no running position, so sessions at
  // different frames can share one tone.
  const std::vector<std::uint8_t> audio = synthetic::ToneBytes(
      tone, synthetic::ToneFirstSample(tone, i, fps), synthetic::ToneSampleCount(tone, i, fps));
  // Overwrites the header's audio length instead of adding to it, hence the need for a frame
  // without audio. The narrowing loses nothing because UseTone has already bounded the share.
  StoreU16(frame->data() + 20, static_cast<std::uint16_t>(audio.size()));
  frame->insert(frame->end(), audio.begin(), audio.end());
}

}  // namespace

bool FrameSource::UseTone(const synthetic::Tone& tone, std::uint32_t fps, std::string* error) {
  // Replaced before both the check and the store, so AddTone later runs at the very rate that was
  // checked.
  if (fps == 0) fps = synthetic::kTimestampRateWhenFlatOut;
  // Frame 0 stands for every frame, with one sample to spare because shares can differ by one when
  // the rate does not divide evenly. At 2 bytes a sample, 32766 samples count as 65534 bytes and
  // pass; 32767 count as 65536 and are refused.
  const std::uint64_t bytes = std::uint64_t{synthetic::ToneSampleCount(tone, 0, fps) + 1} *
                              synthetic::BytesPerSample(tone.coding);
  if (bytes > 0xFFFF) {
    *error = "--audio tone: " + std::to_string(bytes) + " audio bytes a frame at " +
             std::to_string(fps) + " frames a second do not fit the frame header's 65535";
    return false;
  }
  tone_ = tone;
  toneFps_ = fps;
  return true;
}

bool FrameSource::LoadRecord(const std::string& path, std::int64_t limit, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open record file " + path;
    return false;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // Must come before RecordHeaderFault, which reads the header without knowing the length of the
  // buffer.
  if (bytes.size() < kRecordHeaderSize) {
    *error = "--replay: " + path + " is not a record file: shorter than the 192-byte header";
    return false;
  }
  const std::string fault = RecordHeaderFault(bytes.data());
  if (!fault.empty()) {
    *error = "--replay: " + path + " is not a record file: " + fault;
    return false;
  }
  std::size_t at = kRecordHeaderSize;
  // The limit is held against all of recorded_, and frames are appended to it, so frames from an
  // earlier call count too. A limit of 0 loads none.
  while (at < bytes.size() && (limit < 0 || static_cast<std::int64_t>(recorded_.size()) < limit)) {
    FrameHeader header;
    const bool whole = FrameHeader::Read(bytes.data() + at, bytes.size() - at, &header);
    const std::uint64_t size = header.FrameSize64();
    // Compared with the bytes left, not as at + size, so a huge size cannot wrap. With 1000 bytes
    // and at = 192, a frame of 808 is taken and one of 809 ends the loop.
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
  // Reached with no frames as well: a file that is only a header loads successfully and Count() is
  // then 0.
  replay_ = true;
  return true;
}

void FrameSource::UseFrames(std::vector<std::vector<std::uint8_t>> frames) {
  // Replaces whatever was stored, where LoadRecord appends.
  recorded_ = std::move(frames);
  replay_ = true;
}

bool FrameSource::UsePattern(const PatternVideo& video, std::string* error) {
  // Lives only for this call; each FrameReader opens its own encoder from video_.
  PatternEncoder probe;
  if (!probe.Open(video, error)) return false;
  video_ = video;
  replay_ = true;
  pattern_ = true;
  return true;
}

// The pattern is tested first because it sets replay_ too, while recorded_ need not hold anything
// for it.
std::uint32_t FrameSource::Count() const {
  if (pattern_) return video_.frames;
  return replay_ ? static_cast<std::uint32_t>(recorded_.size()) : config_.frames;
}

std::vector<std::uint8_t> FrameSource::Frame(std::uint32_t i) const {
  if (!replay_) return synthetic::BuildFrame(config_, i);
  // A copy, so the tone goes onto this frame alone and the stored frames stay unchanged for other
  // readers. i must be below Count(); it is not checked here.
  std::vector<std::uint8_t> frame = recorded_[i];
  if (tone_.hz != 0) AddTone(tone_, toneFps_, i, &frame);
  return frame;
}

std::uint32_t FrameSource::SectionOf(std::uint32_t i) const {
  return replay_ ? 0 : synthetic::SectionOf(config_, i);
}

bool FrameReader::Read(std::uint32_t i, std::vector<std::uint8_t>* frame, std::string* error) {
  if (!source_.pattern_) {
    *frame = source_.Frame(i);
    return true;
  }
  if (!encoder_) {
    encoder_ = std::make_unique<PatternEncoder>();
    if (!encoder_->Open(source_.video_, error)) return false;
  }
  // The encoder is not told i, which only times the tone below. A skipped or repeated i would pull
  // sound and picture apart.
  if (!encoder_->Next(frame, error)) return false;
  if (source_.tone_.hz != 0) AddTone(source_.tone_, source_.toneFps_, i, frame);
  return true;
}

}  // namespace kavrel::nss
