// tools/nss-server/Session.cpp - one client: the request, the three transports, faults and
// message reports.
#include "tools/nss-server/Session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tools/nss-server/Net.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel::nss {

namespace {

constexpr std::size_t kMessageHeadSize = 8;  // tag, type, stamp, length
// The text fills bytes 8..27 and the 32-bit value follows directly in bytes 28..31, so code that
// reads both needs a message of at least 32 bytes.
constexpr std::size_t kRequestTextOffset = 8;
constexpr std::size_t kRequestTextSize = 20;
constexpr std::size_t kRequestValueOffset = 28;
// The longest single wait in the polling loops. It bounds how late a thread notices a stop flag,
// since those flags do not interrupt a wait.
constexpr int kPollSliceMs = 20;
// Bounds the wait for a peer that has stopped reading, so that a lone empty packet cannot hold its
// session for ever.
constexpr std::int64_t kDrainLimitMs = 2000;
constexpr std::uint8_t kMarkerFill = 0x4D;

// The request's text as a heartbeat repeats it: up to its first zero byte, zero-filled.
void KeepAliveText(const std::uint8_t* message, std::uint8_t* text) {
  // Clearing the full width first lets two texts be compared with memcmp over all 20 bytes.
  // Whatever follows the first zero byte in the message is dropped and cannot cause a mismatch.
  std::memset(text, 0, kRequestTextSize);
  const std::uint8_t* from = message + kRequestTextOffset;
  for (std::size_t k = 0; k < kRequestTextSize && from[k] != 0; ++k) text[k] = from[k];
}

}  // namespace

std::string PeerText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

void ReportMessage(EventLog& log, const char* kind, const std::uint8_t* bytes, std::size_t count,
                   const sockaddr_in& from, std::uint32_t session, std::uint64_t index) {
  // The type sits in bytes 2..3. A shorter message is still reported, with type 0, instead of
  // being read past its end.
  const std::uint16_t type = count >= 4 ? LoadU16(bytes + 2) : 0;
  log.Emit({{"event", "message"},
            {"kind", kind},
            {"type", type},
            {"length", count},
            {"peer", PeerText(from)},
            {"port", ntohs(from.sin_port)},
            {"index", index},
            {"session", session},
            {"hex", EventLog::Hex(bytes, count)}});
}

// Starts no thread; StartConnection or StartDatagrams does that once the socket and the peer are
// known.
Session::Session(const SessionContext& context, std::uint32_t id)
    : options_(context.options),
      frames_(context.frames),
      log_(context.log),
      stopRequested_(context.stopRequested),
      shutDown_(context.shutDown),
      messagesReceived_(context.messagesReceived),
      finishes_(context.finishes),
      id_(id),
      udp_(context.options.transport == Transport::kUdp),
      reader_(context.frames) {
  // The random state depends on the seed alone and not on the session id, so two clients of one
  // server begin with the same sequence of draws.
  rng_ = synthetic::Mix64(options_.stream.seed ^ 0x6661756C7473ull);
}

// The threads are joined before the descriptor is closed, so neither can still be using it. A
// datagram descriptor is left open, because the session does not own it. On a connection, fd_ is
// already -1 if Finish or ResetConnection has closed it.
Session::~Session() {
  Join();
  if (!udp_ && fd_ >= 0) net::CloseSocket(fd_);
}

// Waits for the session to end by itself and does not ask it to. The serving thread goes first,
// because it may itself be joining the receiver; after that only the caller can touch receiver_.
void Session::Join() {
  if (thread_.joinable()) thread_.join();
  StopReceiver();
}

// Uses the steady clock, so pacing and quiet times are not disturbed when the wall clock is set.
std::int64_t Session::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Covers the two flags that come from outside the session. Stopping adds the session's own send
// failure, which ends this client without affecting others.
bool Session::Aborted() const { return stopRequested_.load() || shutDown_.load(); }

bool Session::Stopping() const { return Aborted() || sendFailed_; }

// The state is the last value returned. The draws are made on the serving thread, so no lock is
// needed; a call from another thread would be a race and would change the repeatable sequence.
std::uint64_t Session::NextRandomBits() {
  rng_ = synthetic::Mix64(rng_);
  return rng_;
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result is in
// 0 up to but not including 1, so a probability of 1.0 hits on each draw.
double Session::NextRandom() {
  return static_cast<double>(NextRandomBits() >> 11) * (1.0 / 9007199254740992.0);
}

void Session::Emit(nlohmann::ordered_json line) {
  line["session"] = id_;
  log_.Emit(line);
}

// Takes over the descriptor. It and the peer are stored before the threads start, since both
// threads read them without a lock.
void Session::StartConnection(int fd, const sockaddr_in& peer) {
  fd_ = fd;
  peer_ = peer;
  receiver_ = std::thread([this] { ReceiveStream(); });
  thread_ = std::thread([this] { Serve(); });
}

// The request has already arrived with the first datagram, so it is recorded here and the wait in
// Serve returns at once. No receiving thread is started; later datagrams are reported through
// NoteReceived. The request must hold at least 32 bytes.
void Session::StartDatagrams(int fd, const sockaddr_in& peer, const std::uint8_t* request) {
  fd_ = fd;
  peer_ = peer;
  KeepAliveText(request, requestText_);
  requestValue_ = LoadU32(request + kRequestValueOffset);
  lastReceiveMs_.store(NowMs());
  requested_.store(true);
  thread_ = std::thread([this] { Serve(); });
}

// Moves the end of the linger time forward. The field is atomic because the serving thread reads
// it meanwhile.
void Session::NoteReceived() { lastReceiveMs_.store(NowMs()); }

bool Session::MatchesHeartbeat(const sockaddr_in& from, const std::uint8_t* message) const {
  // The port is left out of the comparison, so a heartbeat sent from another port of the same host
  // still matches. The text and the value must then both agree with the request.
  if (from.sin_addr.s_addr != peer_.sin_addr.s_addr) return false;
  std::uint8_t text[kRequestTextSize];
  KeepAliveText(message, text);
  return std::memcmp(text, requestText_, sizeof text) == 0 &&
         LoadU32(message + kRequestValueOffset) == requestValue_;
}

void Session::TakeMessage(const std::uint8_t* bytes, std::size_t count) {
  const std::uint16_t type = count >= 4 ? LoadU16(bytes + 2) : 0;
  const char* kind = "unknown";
  bool startsStream = false;
  if (type == kRequestType) {
    // The index counts requests seen. A first one of the right size moves it from 0 to 1 and
    // starts the stream. One of the wrong size also makes it 1, falls into the next branch and is
    // set back to 0, so a later correct one can still start. After a start the index is 2 or more,
    // which means keepalive whatever the size.
    if (requestIndex_++ == 0 && count == kRequestSize) {
      kind = "request";
      startsStream = true;
    } else if (requestIndex_ == 1) {
      kind = "request";  // a first request of the wrong size: reported, starts nothing
      requestIndex_ = 0;
    } else {
      kind = "keepalive";
    }
  } else if (type == kAudioType) {
    kind = "audio";
  }
  // The message is reported before the serving thread is released, so its line comes ahead of the
  // stream-start line. The counter comes from the context, so the index is not a per-session
  // count.
  ReportMessage(log_, kind, bytes, count, peer_, id_, messagesReceived_.fetch_add(1));
  lastReceiveMs_.store(NowMs());
  if (startsStream) {
    // The flag is set under the mutex, so the notification cannot fall between the waiter's check
    // of the flag and the start of its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.store(true);
    requestArrived_.notify_all();
  }
}

void Session::ReceiveStream() {
  // Messages on a connection carry their length in bytes 6..7; a length below the 8-byte
  // head is taken as 8 so that the reader always moves on.
  std::vector<std::uint8_t> pending;
  std::vector<std::uint8_t> chunk(65536);
  while (!receiverStop_.load()) {
    net::PollEntry p{fd_, POLLIN, 0};
    // A timeout or a poll error goes back to the loop condition, which is how a stop is noticed
    // while the peer is silent.
    if (net::Poll(&p, 1, kPollSliceMs) <= 0) continue;
    const long n = net::Receive(fd_, chunk.data(), chunk.size());
    // The error code is fetched straight after the call, before another socket call could replace
    // it.
    const int error = n < 0 ? net::LastError() : 0;
    if (n < 0 && net::WouldBlock(error)) continue;
    // Zero is an orderly close and a negative value a real error; both end the receiver. The
    // stream is not stopped by this: a client may close its sending side after the request and
    // still read until a write fails.
    if (n <= 0) {
      peerClosed_.store(true);
      lastReceiveMs_.store(NowMs());
      Emit({{"event", "peer-closed"},
            {"error", n < 0 ? net::ErrorText(error) : ""},
            {"unparsed_hex", EventLog::Hex(pending.data(), pending.size())}});
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requestArrived_.notify_all();
      }
      return;
    }
    pending.insert(pending.end(), chunk.data(), chunk.data() + n);
    // One read can hold several messages or part of one. Suppose 42 bytes are pending and the
    // first message says 32: it is taken, and 10 bytes remain. If the next head says 12, the loop
    // breaks and the 10 bytes wait for more data.
    std::size_t at = 0;
    while (pending.size() - at >= kMessageHeadSize) {
      std::size_t size = LoadU16(pending.data() + at + 6);
      if (size < kMessageHeadSize) size = kMessageHeadSize;
      if (pending.size() - at < size) break;
      TakeMessage(pending.data() + at, size);
      at += size;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// May be called repeatedly and without a receiver, since joinable is tested. It blocks until the
// receiver leaves its current poll or message. It must not be called from the receiving thread,
// which would then join itself.
void Session::StopReceiver() {
  receiverStop_.store(true);
  if (receiver_.joinable()) receiver_.join();
}

bool Session::WaitForRequest() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The request is tested before the close, so a client that sends its request and closes at once
  // is still served. The wait is cut into slices because the outside stop flags come without a
  // notification.
  while (!requested_.load()) {
    if (Aborted() || peerClosed_.load()) return false;
    requestArrived_.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
  }
  return true;
}

bool Session::ReadFrame(std::uint32_t index, std::vector<std::uint8_t>* frame) {
  std::string error;
  if (reader_.Read(index, frame, &error)) return true;
  Emit({{"event", "error"}, {"message", error}});
  // A frame that cannot be read counts as a failed send: the session ends as failed and skips the
  // linger time.
  sendFailed_ = true;
  return false;
}

// Call it after StopReceiver, since it closes the descriptor that the receiver polls. The flag is
// stored last, so whoever sees finished_ set can read the reason and the order, which counts from
// 1.
void Session::Finish(const char* reason) {
  // The connection closes with its session, so that its client sees the end at once.
  if (!udp_ && fd_ >= 0) {
    net::CloseSocket(fd_);
    fd_ = -1;
  }
  reason_ = reason;
  finishOrder_ = finishes_.fetch_add(1) + 1;
  finished_.store(true);
}

void Session::Serve() {
  if (!WaitForRequest()) {
    StopReceiver();
    // The order decides when several causes hold: a signal wins over a closed peer. What remains
    // is the shutdown flag, reported as a request timeout.
    Finish(stopRequested_.load() ? "signal"
           : peerClosed_.load()  ? "peer-closed"
                                 : "request-timeout");
    return;
  }
  Emit({{"event", "stream-start"},
        {"peer", PeerText(peer_)},
        {"port", ntohs(peer_.sin_port)},
        {"frames", frames_.Count()}});
  streamStartMs_ = NowMs();
  Outcome outcome = Outcome::kSilent;
  if (!options_.neverAnswer) {
    outcome = udp_ || options_.transport == Transport::kRp ? SendPackets() : SendByteStream();
  }
  // Indexed by the numeric value of Outcome, so the order of these strings must follow the order
  // of its enumerators.
  static const char* const kReasons[] = {"complete",    "stop-after", "reset",      "never-answer",
                                         "peer-closed", "signal",     "send-failed"};
  const char* reason = kReasons[static_cast<int>(outcome)];
  Emit({{"event", "stream-end"}, {"reason", reason}, {"frames_sent", totals_.framesSent}});
  // Keep serving what the peer sends until it has been quiet for the linger time.
  const std::int64_t sentAt = NowMs();
  // With a linger time of 2000, a stream that ends at 10000 ms and a last message at 11500 ms, the
  // session ends at about 13500. A negative time leaves only the outside flags to end it, and a
  // failed stream does not linger.
  while (!Aborted() && outcome != Outcome::kFailed) {
    const std::int64_t last = std::max(sentAt, lastReceiveMs_.load());
    if (options_.lingerMs >= 0 && NowMs() - last >= options_.lingerMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A signal during the linger time replaces the final reason, although the stream-end line has
  // already named how the stream itself ended.
  if (stopRequested_.load() && outcome != Outcome::kFailed) reason = "signal";
  StopReceiver();
  failed_ = outcome == Outcome::kFailed;
  Finish(reason);
}

bool Session::PaceFrame(std::uint32_t index) {
  if (options_.stream.fps == 0) return !Stopping();
  // The due time is counted from the start of the stream and not from the previous frame, so
  // delays do not add up. At 30 frames a second, frame 100 is due after 3333 ms. A late frame goes
  // out at once, and sending catches up.
  const std::int64_t due =
      streamStartMs_ + static_cast<std::int64_t>(index) * 1000 / options_.stream.fps;
  while (!Stopping()) {
    const std::int64_t left = due - NowMs();
    if (left <= 0) return true;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(left < kPollSliceMs ? left : kPollSliceMs));
  }
  return false;
}

bool Session::WriteAll(const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    if (Aborted()) return false;
    // A send may take only part of the bytes, so the loop goes on from what was accepted. When the
    // socket is full it waits for room in short slices and looks at the stop flags in between. An
    // abort returns false without setting sendFailed_, which is how callers tell an interruption
    // from a failure.
    const long n = net::Send(fd_, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && net::WouldBlock(net::LastError())) {
      net::PollEntry p{fd_, POLLOUT, 0};
      net::Poll(&p, 1, kPollSliceMs);
      continue;
    }
    sendFailed_ = true;
    return false;
  }
  totals_.bytesSent += count;
  return true;
}

bool Session::SendDatagramOrPacket(const std::uint8_t* bytes, std::size_t count) {
  if (options_.transport == Transport::kRp) {
    if (!WriteAll(bytes, count)) return false;
  } else {
    const sockaddr_in& to = peer_;
    for (;;) {
      const long n = net::SendTo(fd_, bytes, count, to);
      if (n >= 0) break;
      const int error = net::LastError();
      // A full socket or a shortage of buffers is temporary, so the same datagram is tried again
      // and not counted as lost.
      if (net::WouldBlock(error) || net::NoBuffers(error)) {
        if (Aborted()) return false;
        net::PollEntry p{fd_, POLLOUT, 0};
        net::Poll(&p, 1, kPollSliceMs);
        continue;
      }
      // A datagram refused by the peer's host (nobody listening) is lost, as on a network.
      if (net::Refused(error)) break;
      sendFailed_ = true;
      return false;
    }
    totals_.bytesSent += count;
  }
  ++totals_.packetsSent;
  ReportSentPacket(bytes, count);
  return true;
}

void Session::ReportSentFrame(std::uint32_t index, std::uint32_t frameId, const std::uint8_t* frame,
                              std::size_t count) {
  // The frame pointer must be at the frame header. The packet transports put a lead in front of
  // it, which their caller skips. A frameId of 0 means that the transport has no frame ids, and
  // the field is left out.
  if (!options_.logSent) return;
  FrameHeader h;
  FrameHeader::Read(frame, count, &h);
  nlohmann::ordered_json line = {{"event", "frame"}, {"index", index}};
  if (frameId != 0) line["frame_id"] = frameId;
  line["video_info"] = {h.videoInfo1, h.videoInfo2, h.videoInfo3};
  line["seconds"] = h.seconds;
  line["subsecond"] = h.subSecond;
  line["video_length"] = h.videoLength;
  line["audio_length"] = h.audioLength;
  line["end_flag"] = h.endFlag;
  // When the frame's first packet goes out, in microseconds of the monotonic clock
  // (CLOCK_MONOTONIC on Linux), so that a receiver on this machine can time the frame's way.
  line["sent_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  Emit(line);
}

void Session::ReportSentPacket(const std::uint8_t* bytes, std::size_t count) {
  if (!options_.logSent) return;
  // The values are read back from the finished packet, so the line shows what is in the header
  // that was sent.
  PacketHeader h;
  PacketHeader::Read(bytes, count, &h);
  Emit({{"event", "sent"},
        {"frame_id", h.frameId},
        {"frame_length", h.frameLength},
        {"index", h.packetIndex},
        {"count", h.packetCount},
        {"payload", h.payloadLength}});
}

void Session::ReportSentStreamPacket(std::uint32_t sequence, std::uint16_t length,
                                     const std::uint8_t* markerPayload) {
  if (!options_.logSent) return;
  nlohmann::ordered_json line = {{"event", "sent"}, {"sequence", sequence}, {"payload", length}};
  if (markerPayload != nullptr) {
    line["end_word"] = LoadU32(markerPayload + kMarkerEndWordOffset);
    line["status_word"] = LoadU32(markerPayload + kMarkerStatusWordOffset);
  }
  Emit(line);
}

Session::Outcome Session::SendPackets() {
  const std::uint32_t payload = options_.payload;
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> frame;
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t i = 0; i < frames_.Count(); ++i) {
    // Tested before pacing, so the stream stops without waiting for the next frame's time. When
    // both limits name the same count, the stop wins over the reset.
    if (options_.stopAfter >= 0 &&
        totals_.framesSent >= static_cast<std::uint64_t>(options_.stopAfter)) {
      return Outcome::kStopped;
    }
    if (options_.resetAfter >= 0 &&
        totals_.framesSent >= static_cast<std::uint64_t>(options_.resetAfter)) {
      ResetConnection();
      return Outcome::kReset;
    }
    if (!PaceFrame(i)) return sendFailed_ ? Outcome::kFailed : Outcome::kInterrupted;
    if (!ReadFrame(i, &raw)) return Outcome::kFailed;
    frame = synthetic::WithLead(raw);
    // Frame ids start at 1, which keeps them apart from the 0 that means no id.
    ReportSentFrame(i, i + 1, frame.data() + kPacketFrameLead, frame.size() - kPacketFrameLead);
    const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
    // Rounds up. A frame of 4020 bytes with a payload of 1400 gives 3 packets, of 1400, 1400 and
    // 1220 bytes.
    const std::uint32_t count = (length + payload - 1) / payload;
    if (count > kMaxPacketCount) {
      // Only an encoded picture can get here: stored and synthetic frames are checked first.
      Emit({{"event", "error"},
            {"message", "frame " + std::to_string(i) + " needs more than 4095 packets"}});
      sendFailed_ = true;
      return Outcome::kFailed;
    }
    packets.clear();
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t offset = k * payload;
      const std::uint32_t piece = length - offset < payload ? length - offset : payload;
      std::vector<std::uint8_t> packet(kPacketHeaderSize + piece);
      StoreU32(packet.data(), i + 1);  // frameId
      StoreU32(packet.data() + 4, length);
      packet[8] = 0;
      // Index and count have 12 bits each: the low bytes go to 9 and 10, and the top four bits
      // share byte 11. Packet 300 of 1000 gives 0x2C, 0xE8 and 0x13. This is why the count was
      // limited to 4095 above.
      packet[9] = static_cast<std::uint8_t>(k & 0xFF);
      packet[10] = static_cast<std::uint8_t>(count & 0xFF);
      packet[11] = static_cast<std::uint8_t>(((k >> 8) << 4) | ((count >> 8) & 0x0F));
      StoreU16(packet.data() + 12, static_cast<std::uint16_t>(piece));
      std::memcpy(packet.data() + kPacketHeaderSize, frame.data() + offset, piece);
      packets.push_back(std::move(packet));
    }
    // Faults are drawn per packet in a fixed order, so one seed gives one pattern.
    for (std::size_t k = 0; k + 1 < packets.size(); ++k) {
      if (options_.reorder > 0 && NextRandom() < options_.reorder) {
        std::swap(packets[k], packets[k + 1]);
        ++totals_.reordered;
        // Skips the packet just moved back, so it cannot be swapped again and no packet moves more
        // than one place. Swaps stay within one frame.
        ++k;
      }
    }
    for (const auto& packet : packets) {
      // Loss is drawn first, and a dropped packet uses no duplicate draw. A probability of 0 draws
      // nothing, so turning a fault on shifts the random values that the others get.
      if (options_.loss > 0 && NextRandom() < options_.loss) {
        ++totals_.dropped;
        continue;
      }
      int copies = 1;
      if (options_.duplicate > 0 && NextRandom() < options_.duplicate) {
        copies = 2;
        ++totals_.duplicated;
      }
      for (int c = 0; c < copies; ++c) {
        if (!SendDatagramOrPacket(packet.data(), packet.size())) {
          if (peerClosed_.load()) return Outcome::kPeerClosed;
          return sendFailed_ ? Outcome::kFailed : Outcome::kInterrupted;
        }
      }
    }
    // Counts the frame as sent even if its packets were dropped on purpose, so the stop and reset
    // limits do not depend on the loss.
    ++totals_.framesSent;
  }
  return Outcome::kComplete;
}

bool Session::WriteStreamBytes(const std::uint8_t* bytes, std::size_t count) {
  // With cut writes the bytes are only gathered, and true does not mean that they were sent. The
  // caller has to finish with FlushCutWrites.
  if (options_.cutWrites) {
    pendingWrites_.insert(pendingWrites_.end(), bytes, bytes + count);
    return true;
  }
  return WriteAll(bytes, count);
}

bool Session::FlushCutWrites() {
  std::size_t at = 0;
  while (at < pendingWrites_.size()) {
    // Pieces run from 1 to cutMax bytes and ignore packet borders, so a header can be split
    // between two writes. The last piece is shortened to what is left.
    std::size_t piece = 1 + static_cast<std::size_t>(NextRandomBits() % options_.cutMax);
    if (piece > pendingWrites_.size() - at) piece = pendingWrites_.size() - at;
    if (!WriteAll(pendingWrites_.data() + at, piece)) return false;
    at += piece;
  }
  pendingWrites_.clear();
  return true;
}

bool Session::AppendDataPacket(const std::uint8_t* payload, std::uint16_t length) {
  std::uint8_t header[kStreamHeaderSize] = {};
  // Two counters with different lives: dataPackets_ runs on through the session, while sequence_
  // goes back to 1 after a marker. The packet to falsify is chosen by the first.
  ++dataPackets_;
  std::uint32_t sequence = sequence_++;
  if (options_.badSequenceAt > 0 &&
      dataPackets_ == static_cast<std::uint64_t>(options_.badSequenceAt)) {
    // Only the local copy is changed; sequence_ has already advanced normally, so the next packet
    // carries the number it would have had anyway.
    sequence += 1000;  // out of order, never 0 (which would make it a marker)
    Emit({{"event", "bad-sequence"}, {"packet", dataPackets_}, {"sequence", sequence}});
  }
  StoreU16(header + 2, length);
  StoreU32(header + 8, sequence);
  ReportSentStreamPacket(sequence, length, nullptr);
  if (!WriteStreamBytes(header, sizeof header)) return false;
  if (length > 0 && !WriteStreamBytes(payload, length)) return false;
  ++totals_.packetsSent;
  if (length == 0) ++totals_.emptyPacketsSent;
  // The length test stops the recursion: the empty packet added here cannot ask for another one.
  if (length > 0 && options_.emptyEvery > 0 && dataPackets_ % options_.emptyEvery == 0) {
    return AppendDataPacket(nullptr, 0);
  }
  return true;
}

bool Session::AppendMarker(std::uint32_t endWord) {
  std::vector<std::uint8_t> packet(kStreamHeaderSize + options_.markerBytes, kMarkerFill);
  // The vector was filled with the marker byte throughout, so the header is cleared before its
  // fields are stored. The two payload words are then written over the fill.
  std::memset(packet.data(), 0, kStreamHeaderSize);
  StoreU16(packet.data() + 2, static_cast<std::uint16_t>(options_.markerBytes));
  StoreU32(packet.data() + 8, 0);  // sequence 0: marker
  StoreU32(packet.data() + kStreamHeaderSize + kMarkerEndWordOffset, endWord);
  StoreU32(packet.data() + kStreamHeaderSize + kMarkerStatusWordOffset, 0);
  // Numbering starts again after a marker; 0 itself is reserved for markers.
  sequence_ = 1;
  ++totals_.markersSent;
  ++totals_.packetsSent;
  ReportSentStreamPacket(0, static_cast<std::uint16_t>(options_.markerBytes),
                         packet.data() + kStreamHeaderSize);
  return WriteStreamBytes(packet.data(), packet.size());
}

bool Session::SendLoneEmptyPacket() {
  // The receiving side hands its gathered bytes on only when its buffer is full or when a
  // read returns exactly one empty packet header. So: let everything before reach the peer,
  // pause so that it is read, then write the 12 bytes on their own.
  if (options_.cutWrites && !FlushCutWrites()) return false;
  const std::int64_t start = NowMs();
  for (;;) {
    int unsent = 0;
    // Leaves the loop when the socket has nothing unsent or cannot tell. Reaching the time limit
    // is no error either: the pause and the packet still follow.
    if (!net::UnsentBytes(fd_, &unsent) || unsent == 0) break;
    if (NowMs() - start >= kDrainLimitMs || Stopping()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.flushPauseMs));
  std::uint8_t header[kStreamHeaderSize] = {};
  ++dataPackets_;
  ReportSentStreamPacket(sequence_, 0, nullptr);
  StoreU32(header + 8, sequence_++);
  // Written directly even with cut writes, since gathering these bytes would join them to others
  // and split them.
  if (!WriteAll(header, sizeof header)) return false;
  ++totals_.packetsSent;
  ++totals_.emptyPacketsSent;
  return true;
}

Session::Outcome Session::SendByteStream() {
  const std::uint32_t payload = options_.payload;
  const bool flush = options_.flushAtEnd;
  auto failed = [this] {
    if (peerClosed_.load()) return Outcome::kPeerClosed;
    return sendFailed_ ? Outcome::kFailed : Outcome::kInterrupted;
  };
  std::uint32_t section = 0;
  for (std::uint32_t i = 0; i < frames_.Count(); ++i) {
    if (options_.stopAfter >= 0 &&
        totals_.framesSent >= static_cast<std::uint64_t>(options_.stopAfter)) {
      // With no frame sent there is nothing for the peer to hand on, so --stop-after 0 sends no
      // empty packet.
      if (flush && totals_.framesSent > 0 && !SendLoneEmptyPacket()) return failed();
      return Outcome::kStopped;
    }
    if (options_.resetAfter >= 0 &&
        totals_.framesSent >= static_cast<std::uint64_t>(options_.resetAfter)) {
      if (options_.cutWrites && !FlushCutWrites()) return failed();
      ResetConnection();
      return Outcome::kReset;
    }
    if (!PaceFrame(i)) return failed();
    std::vector<std::uint8_t> frame;
    if (!ReadFrame(i, &frame)) return Outcome::kFailed;
    FrameHeader header;
    FrameHeader::Read(frame.data(), frame.size(), &header);
    if (frames_.replay() && header.IsEmpty()) {
      // An empty frame in a record is where a marker was: send it as one.
      if (flush && !SendLoneEmptyPacket()) return failed();
      // The end word is 0 when the recorded frame has its end flag at 1, and 1 otherwise. Zero is
      // also what the final marker of a sectioned stream carries.
      if (!AppendMarker(header.endFlag == 1 ? 0 : 1)) return failed();
    } else {
      const std::uint32_t s = frames_.SectionOf(i);
      // The marker goes ahead of the first frame of the new section and carries the number of the
      // finished one plus 1. Moving through sections 0, 1 and 2 gives end words 1 and 2, and the
      // marker after the last frame gives 0.
      if (s != section) {
        if (flush && !SendLoneEmptyPacket()) return failed();
        if (!AppendMarker(section + 1)) return failed();
        section = s;
      }
      ReportSentFrame(i, 0, frame.data(), frame.size());
      for (std::size_t at = 0; at < frame.size(); at += payload) {
        const std::size_t piece = frame.size() - at < payload ? frame.size() - at : payload;
        if (!AppendDataPacket(frame.data() + at, static_cast<std::uint16_t>(piece))) {
          return failed();
        }
      }
    }
    // Cutting is done per frame, so a write can span the packets of one frame and a marker before
    // it, but gathered bytes do not wait for the next frame's time.
    if (options_.cutWrites && !FlushCutWrites()) return failed();
    ++totals_.framesSent;
    if (options_.flushEvery > 0 && totals_.framesSent % options_.flushEvery == 0 &&
        !SendLoneEmptyPacket()) {
      return failed();
    }
  }
  // A replay is left out because its markers come from the empty frames in the record.
  if (options_.stream.sections > 0 && !frames_.replay()) {
    if (flush && !SendLoneEmptyPacket()) return failed();
    if (!AppendMarker(0)) return failed();
  }
  if (options_.cutWrites && !FlushCutWrites()) return failed();
  if (flush && !SendLoneEmptyPacket()) return failed();
  return Outcome::kComplete;
}

void Session::ResetConnection() {
  // The receiving thread must be out of every call on the descriptor before it is closed.
  StopReceiver();
  // Lingering switched on with a time of zero makes the close drop unsent data and send a reset in
  // place of the normal end of the connection.
  linger hard{1, 0};
  net::SetOption(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  net::CloseSocket(fd_);
  // Marks the descriptor as gone, so that Finish and the destructor do not close a number the
  // system may have given to another socket.
  fd_ = -1;
  Emit({{"event", "reset"}, {"frames_sent", totals_.framesSent}});
}

}  // namespace kavrel::nss
