// assembly/StreamParser.h - cuts frames out of the TCP byte stream.
//
// One per session, driven by one thread at a time (the delivering thread). The stream arrives in
// runs of bytes whose borders fall anywhere: the parser walks its 12-byte stream packet headers
// across them, checks the sequence of the data packets, joins their payloads in a 4 MiB assembly
// buffer and cuts frames out of it by the sizes in their 24-byte frame headers. A marker packet
// (sequence 0) puts an empty frame header into the run. Any inconsistency is a parse error,
// after which the stream cannot be resynchronised. Each finished frame goes to the sink given at
// construction, in place: its bytes are valid until the sink returns. Plain code over byte
// spans: no thread, no lock, no clock.
//
// Every stream packet, marker, sequence error and parse error is counted in the stream's
// counters (when it has them). Everything the stream says is checked before it is used: no
// length from the network makes the code read or write outside a buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "assembly/FrameSink.h"
#include "jobs/StreamCounters.h"
#include "wire/PacketFormats.h"

namespace kavrel {

inline constexpr std::uint32_t kAssemblyBufferSize = 4194304;
// Largest run of stream bytes one pool buffer carries.
inline constexpr std::uint32_t kMaxStreamChunk = 262140;

// Where the parser stands when one run of bytes ends.
enum class ParseState {
  kStart,    // nothing parsed yet; acts like kBetween
  kBetween,  // the next byte begins a stream packet header
  kPayload,  // inside a data packet's payload
  kCarry,    // part of a header waits in the carry
  kMarker,   // inside a marker packet's payload
};

class StreamParser {
 public:
  // Allocates the assembly buffer and the header carry; when either allocation fails both stay
  // null and the first run fails. sink (not owned) takes every finished frame; a null sink
  // discards them.
  explicit StreamParser(FrameSink* sink);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // One run of stream bytes. 0, or -1 on a parse error (after which the session must not feed
  // the parser again).
  std::int32_t PutStreamData(const std::uint8_t* bytes, std::uint32_t count);
  // Starts afresh, keeping the buffers: the bytes of an unfinished frame are discarded.
  void Reset();

  // The stream's counters (not owned; null counts nothing). Before data flows.
  void SetCounters(StreamCounters* counters) { counters_ = counters; }

  // Inspection for tests.
  std::uint32_t AssemblyLengthForTesting() const { return assemblyLength_; }
  ParseState ParseStateForTesting() const { return parseState_; }
  std::uint32_t ExpectedSequenceForTesting() const { return expectedSequence_; }

 private:
  std::int32_t ParseStream(const std::uint8_t* bytes, std::uint32_t count);
  // Gathers the first 73 payload bytes of a marker and skips the rest of its payload.
  std::int32_t ConsumeMarker(const std::uint8_t*& p, std::uint32_t& left);
  // Appends to the assembly buffer; when it is full, whole frames are cut first. False when a
  // frame cannot fit.
  bool Append(const std::uint8_t* bytes, std::uint32_t count);
  // Cuts every whole frame from the start of the assembly buffer and moves the rest to the
  // start. False when the frame at the start can never fit in the buffer.
  bool CutFrames();

  // The feeding thread's alone; construction and destruction happen while no data flows.
  FrameSink* const sink_;                           // not owned; null discards the frames
  StreamCounters* counters_ = nullptr;              // not owned; set before data flows
  std::unique_ptr<std::uint8_t[]> assemblyBuffer_;  // kAssemblyBufferSize bytes
  std::uint32_t payloadRemaining_ = 0;              // of the current data or marker packet
  std::uint32_t assemblyLength_ = 0;                // never above kAssemblyBufferSize
  std::uint32_t carryCount_ = 0;
  std::unique_ptr<std::uint8_t[]> carry_;  // kStreamHeaderSize bytes
  ParseState parseState_ = ParseState::kStart;
  std::uint32_t expectedSequence_ = 1;
  std::uint8_t marker_[kMarkerPayloadMin] = {};  // the first bytes of a marker's payload
  std::uint32_t markerHave_ = 0;
};

}  // namespace kavrel
