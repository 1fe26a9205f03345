// assembly/StreamParser.cpp - frames cut from the TCP byte stream.
#include "assembly/StreamParser.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kavrel {

// Turns arbitrary runs of TCP bytes into whole frames for the sink. PutStreamData first has
// ParseStream strip the packet headers and join the payloads in the assembly buffer, then has
// CutFrames deliver what is complete and keep the unfinished tail. Append may also call CutFrames
// midway when the buffer fills up. parseState_, payloadRemaining_, carryCount_ and markerHave_
// record where a run stopped, so the next call resumes at that byte.
StreamParser::StreamParser(FrameSink* sink) : sink_(sink) {
  assemblyBuffer_.reset(new (std::nothrow) std::uint8_t[kAssemblyBufferSize]);
  carry_.reset(new (std::nothrow) std::uint8_t[kStreamHeaderSize]);
  if (!assemblyBuffer_ || !carry_) {
    assemblyBuffer_.reset();
    carry_.reset();
  }
}

StreamParser::~StreamParser() = default;

// marker_ and the carry keep their old bytes; with both counts at 0 they are overwritten before
// being read. The counters pointer stays set.
void StreamParser::Reset() {
  carryCount_ = 0;
  assemblyLength_ = 0;
  payloadRemaining_ = 0;
  markerHave_ = 0;
  expectedSequence_ = 1;
  parseState_ = ParseState::kStart;
}

std::int32_t StreamParser::PutStreamData(const std::uint8_t* bytes, std::uint32_t count) {
  // The order matters: ParseStream writes through both buffers, so they are tested first, and
  // CutFrames runs only if the whole run parsed. A null pointer fails even with count 0.
  if (bytes == nullptr || !assemblyBuffer_ || !carry_ || ParseStream(bytes, count) != 0 ||
      !CutFrames()) {
    if (counters_ != nullptr) counters_->assembled.streamParseErrors.Add();
    return -1;
  }
  return 0;
}

bool StreamParser::CutFrames() {
  std::uint8_t* const buffer = assemblyBuffer_.get();
  std::uint32_t cut = 0;
  std::uint32_t left = assemblyLength_;
  bool ok = true;
  while (left >= kFrameHeaderSize) {
    FrameHeader header;
    FrameHeader::Read(buffer + cut, kFrameHeaderSize, &header);
    const std::uint64_t size = header.FrameSize64();
    // Checked in 64 bits before the narrowing cast below, which therefore loses nothing. A frame
    // of exactly 4194304 bytes still passes.
    if (size > kAssemblyBufferSize) {
      ok = false;  // it could never be cut
      break;
    }
    if (left < size) break;
    const auto frameSize = static_cast<std::uint32_t>(size);
    if (sink_ != nullptr) {
      if (counters_ != nullptr) counters_->assembled.framesStarted.Add();
      sink_->OnFrame(buffer + cut, frameSize);
    }
    cut += frameSize;
    left -= frameSize;
  }
  // One move after the loop, not one per frame. The ranges can overlap, hence memmove. The failing
  // path comes here too, so frames already delivered are removed.
  if (cut != 0 && left != 0) std::memmove(buffer, buffer + cut, left);
  assemblyLength_ = left;
  return ok;
}

// With 4 bytes free and 10 to add, 4 are copied, whole frames are cut, and the other 6 follow into
// the space gained.
bool StreamParser::Append(const std::uint8_t* bytes, std::uint32_t count) {
  while (count != 0) {
    std::uint32_t space = kAssemblyBufferSize - assemblyLength_;
    if (space == 0) {
      // Full in the middle of a pool buffer: make room by cutting the frames already whole.
      if (!CutFrames()) return false;
      space = kAssemblyBufferSize - assemblyLength_;
      // Without space n would be 0 and the loop would never end.
      if (space == 0) return false;
    }
    const std::uint32_t n = std::min(space, count);
    std::memcpy(assemblyBuffer_.get() + assemblyLength_, bytes, n);
    assemblyLength_ += n;
    bytes += n;
    count -= n;
  }
  return true;
}

// Advances the caller's p and left, so ParseStream goes on right behind the marker. Serves both a
// new marker and one resumed in a later run.
std::int32_t StreamParser::ConsumeMarker(const std::uint8_t*& p, std::uint32_t& left) {
  if (markerHave_ < kMarkerPayloadMin) {
    const std::uint32_t need = kMarkerPayloadMin - markerHave_;
    // Keeps the subtraction from payloadRemaining_ below from wrapping.
    if (payloadRemaining_ < need) return -1;
    const std::uint32_t n = std::min(left, need);
    std::memcpy(marker_ + markerHave_, p, n);
    markerHave_ += n;
    payloadRemaining_ -= n;
    p += n;
    left -= n;
    if (markerHave_ < kMarkerPayloadMin) return 0;  // the rest comes with the next buffer
    if (LoadU32(marker_ + kMarkerStatusWordOffset) != 0) return -1;
    // An all-zero frame header, except that its last byte is 1 when the marker's end word is 0.
    // Going through Append keeps it in stream order behind the payload already joined.
    std::uint8_t empty[kFrameHeaderSize] = {};
    if (LoadU32(marker_ + kMarkerEndWordOffset) == 0) empty[kFrameHeaderSize - 1] = 1;
    if (!Append(empty, kFrameHeaderSize)) return -1;
    // Data packets count from 1 again after a marker. This block completes once per marker,
    // because markerHave_ then stays at the minimum.
    expectedSequence_ = 1;
  }
  // A 100-byte payload leaves 27 bytes to skip after the first 73, possibly over several runs.
  const std::uint32_t skip = std::min(left, payloadRemaining_);
  payloadRemaining_ -= skip;
  p += skip;
  left -= skip;
  if (payloadRemaining_ == 0) parseState_ = ParseState::kBetween;
  return 0;
}

std::int32_t StreamParser::ParseStream(const std::uint8_t* bytes, std::uint32_t count) {
  const std::uint8_t* p = bytes;
  std::uint32_t left = count;

  // Finish what the previous buffer left.
  switch (parseState_) {
    case ParseState::kPayload: {
      const std::uint32_t n = std::min(left, payloadRemaining_);
      if (!Append(p, n)) return -1;
      p += n;
      left -= n;
      payloadRemaining_ -= n;
      if (payloadRemaining_ != 0) return 0;
      parseState_ = ParseState::kBetween;
      break;
    }
    case ParseState::kCarry: {
      if (carryCount_ == 0 || carryCount_ >= kStreamHeaderSize) return -1;
      // With 5 header bytes held, 7 are needed; a run of only 3 raises the count to 8 and returns.
      const std::uint32_t k = kStreamHeaderSize - carryCount_;
      if (left < k) {
        std::memcpy(carry_.get() + carryCount_, p, left);
        carryCount_ += left;
        return 0;
      }
      std::memcpy(carry_.get() + carryCount_, p, k);
      // A full count tells the loop below to take the next header from the carry instead of from
      // p.
      carryCount_ = kStreamHeaderSize;
      p += k;
      left -= k;
      parseState_ = ParseState::kBetween;
      break;
    }
    case ParseState::kMarker:
      if (ConsumeMarker(p, left) != 0) return -1;
      if (parseState_ == ParseState::kMarker) return 0;
      break;
    default:
      parseState_ = ParseState::kBetween;
      break;
  }

  for (;;) {
    StreamPacketHeader header;
    if (carryCount_ == kStreamHeaderSize) {
      StreamPacketHeader::Read(carry_.get(), kStreamHeaderSize, &header);
      // Cleared at once, or the next pass would read the same header again.
      carryCount_ = 0;
    } else if (left >= kStreamHeaderSize) {
      StreamPacketHeader::Read(p, kStreamHeaderSize, &header);
      p += kStreamHeaderSize;
      left -= kStreamHeaderSize;
    } else {
      break;
    }
    if (counters_ != nullptr) counters_->assembled.streamPackets.Add();

    if (header.sequence != 0) {
      if (header.sequence != expectedSequence_) {
        if (counters_ != nullptr) counters_->assembled.streamSequenceErrors.Add();
        return -1;
      }
      ++expectedSequence_;
      // A 1400-byte payload with 500 bytes left in the run appends 500 and leaves 900 for the next
      // call. An empty payload simply moves on to the next header.
      const std::uint32_t n = std::min<std::uint32_t>(left, header.payloadLength);
      if (!Append(p, n)) return -1;
      p += n;
      left -= n;
      if (n < header.payloadLength) {
        payloadRemaining_ = header.payloadLength - n;
        parseState_ = ParseState::kPayload;
        return 0;
      }
    } else {
      // The two words of a marker lie in its first 73 payload bytes; a shorter marker cannot
      // be read.
      if (counters_ != nullptr) counters_->assembled.streamMarkers.Add();
      if (header.payloadLength < kMarkerPayloadMin) return -1;
      payloadRemaining_ = header.payloadLength;
      markerHave_ = 0;
      parseState_ = ParseState::kMarker;
      if (ConsumeMarker(p, left) != 0) return -1;
      if (parseState_ == ParseState::kMarker) return 0;
    }
  }

  if (left != 0) {  // 1 to 11 bytes of a header
    // The carry is free here: the loop ends only with carryCount_ at 0.
    std::memcpy(carry_.get(), p, left);
    carryCount_ = left;
    parseState_ = ParseState::kCarry;
  }
  return 0;
}

}  // namespace kavrel
