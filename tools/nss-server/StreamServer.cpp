// tools/nss-server/StreamServer.cpp - the three transports, faults and message reports.
#include "tools/nss-server/StreamServer.h"

#include <chrono>
#include <cstring>

#include "tools/nss-server/Net.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel::nss {

namespace {

constexpr std::uint16_t kRequestType = 0x1304;
constexpr std::uint16_t kAudioType = 0x1506;
constexpr std::size_t kRequestSize = 40;
constexpr std::size_t kMessageHeadSize = 8;  // tag, type, stamp, length
constexpr int kPollSliceMs = 20;
constexpr std::int64_t kDrainLimitMs = 2000;
constexpr std::uint8_t kMarkerFill = 0x4D;

std::string PeerText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

StreamServer::StreamServer(const ServerOptions& options, const FrameSource& frames, EventLog& log,
                           const std::atomic<bool>& stopRequested)
    : options_(options), frames_(frames), log_(log), stopRequested_(stopRequested) {
  rng_ = synthetic::Mix64(options.stream.seed ^ 0x6661756C7473ull);
}

StreamServer::~StreamServer() {
  StopReceiver();
  if (dataFd_ >= 0 && dataFd_ != listenFd_) net::CloseSocket(dataFd_);
  if (listenFd_ >= 0) net::CloseSocket(listenFd_);
}

std::int64_t StreamServer::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool StreamServer::Stopping() const { return stopRequested_.load() || sendFailed_; }

std::uint64_t StreamServer::NextRandomBits() {
  rng_ = synthetic::Mix64(rng_);
  return rng_;
}

double StreamServer::NextRandom() {
  return static_cast<double>(NextRandomBits() >> 11) * (1.0 / 9007199254740992.0);
}

bool StreamServer::Bind(std::string* error) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.address.c_str(), &local.sin_addr) != 1) {
    *error = "--address: not an IPv4 address: " + options_.address;
    return false;
  }
  const bool udp = options_.transport == Transport::kUdp;
  listenFd_ = net::OpenSocket(udp);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + net::ErrorText(net::LastError());
    return false;
  }
  const int one = 1;
  net::SetOption(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (udp) {
    const int big = 4 << 20;
    net::SetOption(listenFd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = "bind " + options_.address + ":" + std::to_string(options_.port) + ": " +
             net::ErrorText(net::LastError());
    return false;
  }
  if (!udp && listen(listenFd_, 4) != 0) {
    *error = std::string("listen: ") + net::ErrorText(net::LastError());
    return false;
  }
  socklen_t len = sizeof local;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &len);
  log_.Emit({{"event", "listening"},
             {"port", ntohs(local.sin_port)},
             {"address", options_.address},
             {"transport", TransportName(options_.transport)}});
  if (udp) dataFd_ = listenFd_;
  return true;
}

bool StreamServer::AcceptConnection() {
  const std::int64_t start = NowMs();
  while (!Stopping()) {
    if (options_.requestTimeoutMs > 0 && NowMs() - start >= options_.requestTimeoutMs) {
      return false;
    }
    net::PollEntry p{listenFd_, POLLIN, 0};
    if (net::Poll(&p, 1, kPollSliceMs) <= 0) continue;
    sockaddr_in peer{};
    const int fd = net::Accept(listenFd_, &peer);
    if (fd < 0) continue;
    const int one = 1;
    net::SetOption(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    net::WidenSendBuffer(fd);
    dataFd_ = fd;
    // One connection per run: later connections are refused.
    net::CloseSocket(listenFd_);
    listenFd_ = -1;
    log_.Emit({{"event", "connected"}, {"peer", PeerText(peer)}, {"port", ntohs(peer.sin_port)}});
    return true;
  }
  return false;
}

void StreamServer::ReportMessage(const std::uint8_t* bytes, std::size_t count,
                                 const sockaddr_in& from) {
  const std::uint16_t type = count >= 4 ? LoadU16(bytes + 2) : 0;
  std::string kind = "unknown";
  bool startsStream = false;
  if (type == kRequestType) {
    if (requestIndex_++ == 0 && count == kRequestSize) {
      kind = "request";
      startsStream = true;
    } else if (requestIndex_ == 1) {
      kind = "request";  // a first request of the wrong size: reported, starts nothing
      requestIndex_ = 0;
    } else {
      kind = options_.transport == Transport::kUdp ? "heartbeat" : "keepalive";
    }
  } else if (type == kAudioType) {
    kind = "audio";
  }
  const std::uint64_t index = messagesReceived_.fetch_add(1);
  lastReceiveMs_.store(NowMs());
  log_.Emit({{"event", "message"},
             {"kind", kind},
             {"type", type},
             {"length", count},
             {"peer", PeerText(from)},
             {"port", ntohs(from.sin_port)},
             {"index", index},
             {"hex", EventLog::Hex(bytes, count)}});
  if (startsStream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!requested_) {
      requested_ = true;
      mediaPeer_ = from;
    }
    requestArrived_.notify_all();
  }
}

void StreamServer::ReceiveDatagrams() {
  std::vector<std::uint8_t> buffer(65536);
  while (!receiverStop_.load()) {
    net::PollEntry p{dataFd_, POLLIN, 0};
    if (net::Poll(&p, 1, kPollSliceMs) <= 0) continue;
    sockaddr_in from{};
    const long n = net::ReceiveFrom(dataFd_, buffer.data(), buffer.size(), &from);
    if (n < 0) continue;
    ReportMessage(buffer.data(), static_cast<std::size_t>(n), from);
  }
}

void StreamServer::ReceiveStream() {
  // Messages on a connection carry their length in bytes 6..7; a length below the 8-byte
  // head is taken as 8 so that the reader always moves on.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(dataFd_, reinterpret_cast<sockaddr*>(&peer), &len);
  std::vector<std::uint8_t> pending;
  std::uint8_t chunk[65536];
  while (!receiverStop_.load()) {
    net::PollEntry p{dataFd_, POLLIN, 0};
    if (net::Poll(&p, 1, kPollSliceMs) <= 0) continue;
    const long n = net::Receive(dataFd_, chunk, sizeof chunk);
    const int error = n < 0 ? net::LastError() : 0;
    if (n < 0 && net::WouldBlock(error)) continue;
    if (n <= 0) {
      peerClosed_.store(true);
      lastReceiveMs_.store(NowMs());
      log_.Emit({{"event", "peer-closed"},
                 {"error", n < 0 ? net::ErrorText(error) : ""},
                 {"unparsed_hex", EventLog::Hex(pending.data(), pending.size())}});
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requestArrived_.notify_all();
      }
      return;
    }
    pending.insert(pending.end(), chunk, chunk + n);
    std::size_t at = 0;
    while (pending.size() - at >= kMessageHeadSize) {
      std::size_t size = LoadU16(pending.data() + at + 6);
      if (size < kMessageHeadSize) size = kMessageHeadSize;
      if (pending.size() - at < size) break;
      ReportMessage(pending.data() + at, size, peer);
      at += size;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

void StreamServer::StopReceiver() {
  receiverStop_.store(true);
  if (receiver_.joinable()) receiver_.join();
}

bool StreamServer::WaitForRequest() {
  const std::int64_t start = NowMs();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!requested_) {
    if (Stopping() || peerClosed_.load()) return false;
    if (options_.requestTimeoutMs > 0 && NowMs() - start >= options_.requestTimeoutMs) {
      return false;
    }
    requestArrived_.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
  }
  return true;
}

bool StreamServer::PaceFrame(std::uint32_t index) {
  if (options_.stream.fps == 0) return !Stopping();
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

bool StreamServer::WriteAll(const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    if (stopRequested_.load()) return false;
    const long n = net::Send(dataFd_, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && net::WouldBlock(net::LastError())) {
      net::PollEntry p{dataFd_, POLLOUT, 0};
      net::Poll(&p, 1, kPollSliceMs);
      continue;
    }
    sendFailed_ = true;
    return false;
  }
  bytesSent_ += count;
  return true;
}

bool StreamServer::SendDatagramOrPacket(const std::uint8_t* bytes, std::size_t count) {
  if (options_.transport == Transport::kRp) {
    if (!WriteAll(bytes, count)) return false;
  } else {
    sockaddr_in to;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      to = mediaPeer_;
    }
    for (;;) {
      const long n = net::SendTo(dataFd_, bytes, count, to);
      if (n >= 0) break;
      const int error = net::LastError();
      if (net::WouldBlock(error) || net::NoBuffers(error)) {
        if (stopRequested_.load()) return false;
        net::PollEntry p{dataFd_, POLLOUT, 0};
        net::Poll(&p, 1, kPollSliceMs);
        continue;
      }
      // A datagram refused by the peer's host (nobody listening) is lost, as on a network.
      if (net::Refused(error)) break;
      sendFailed_ = true;
      return false;
    }
    bytesSent_ += count;
  }
  ++packetsSent_;
  ReportSentPacket(bytes, count);
  return true;
}

void StreamServer::ReportSentFrame(std::uint32_t index, std::uint32_t frameId,
                                   const std::uint8_t* frame, std::size_t count) {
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
  log_.Emit(line);
}

void StreamServer::ReportSentPacket(const std::uint8_t* bytes, std::size_t count) {
  if (!options_.logSent) return;
  PacketHeader h;
  PacketHeader::Read(bytes, count, &h);
  log_.Emit({{"event", "sent"},
             {"frame_id", h.frameId},
             {"frame_length", h.frameLength},
             {"index", h.packetIndex},
             {"count", h.packetCount},
             {"payload", h.payloadLength}});
}

void StreamServer::ReportSentStreamPacket(std::uint32_t sequence, std::uint16_t length,
                                          const std::uint8_t* markerPayload) {
  if (!options_.logSent) return;
  nlohmann::ordered_json line = {{"event", "sent"}, {"sequence", sequence}, {"payload", length}};
  if (markerPayload != nullptr) {
    line["end_word"] = LoadU32(markerPayload + kMarkerEndWordOffset);
    line["status_word"] = LoadU32(markerPayload + kMarkerStatusWordOffset);
  }
  log_.Emit(line);
}

StreamServer::Outcome StreamServer::SendPackets() {
  const std::uint32_t payload = options_.payload;
  std::vector<std::uint8_t> frame;
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t i = 0; i < frames_.Count(); ++i) {
    if (options_.stopAfter >= 0 && framesSent_ >= static_cast<std::uint64_t>(options_.stopAfter)) {
      return Outcome::kStopped;
    }
    if (options_.resetAfter >= 0 &&
        framesSent_ >= static_cast<std::uint64_t>(options_.resetAfter)) {
      ResetConnection();
      return Outcome::kReset;
    }
    if (!PaceFrame(i)) return sendFailed_ ? Outcome::kFailed : Outcome::kInterrupted;
    frame = synthetic::WithLead(frames_.Frame(i));
    ReportSentFrame(i, i + 1, frame.data() + kPacketFrameLead, frame.size() - kPacketFrameLead);
    const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
    const std::uint32_t count = (length + payload - 1) / payload;
    packets.clear();
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t offset = k * payload;
      const std::uint32_t piece = length - offset < payload ? length - offset : payload;
      std::vector<std::uint8_t> packet(kPacketHeaderSize + piece);
      StoreU32(packet.data(), i + 1);  // frameId
      StoreU32(packet.data() + 4, length);
      packet[8] = 0;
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
        ++reordered_;
        ++k;
      }
    }
    for (const auto& packet : packets) {
      if (options_.loss > 0 && NextRandom() < options_.loss) {
        ++dropped_;
        continue;
      }
      int copies = 1;
      if (options_.duplicate > 0 && NextRandom() < options_.duplicate) {
        copies = 2;
        ++duplicated_;
      }
      for (int c = 0; c < copies; ++c) {
        if (!SendDatagramOrPacket(packet.data(), packet.size())) {
          if (peerClosed_.load()) return Outcome::kPeerClosed;
          return sendFailed_ ? Outcome::kFailed : Outcome::kInterrupted;
        }
      }
    }
    ++framesSent_;
  }
  return Outcome::kComplete;
}

bool StreamServer::WriteStreamBytes(const std::uint8_t* bytes, std::size_t count) {
  if (options_.cutWrites) {
    pendingWrites_.insert(pendingWrites_.end(), bytes, bytes + count);
    return true;
  }
  return WriteAll(bytes, count);
}

bool StreamServer::FlushCutWrites() {
  std::size_t at = 0;
  while (at < pendingWrites_.size()) {
    std::size_t piece = 1 + static_cast<std::size_t>(NextRandomBits() % options_.cutMax);
    if (piece > pendingWrites_.size() - at) piece = pendingWrites_.size() - at;
    if (!WriteAll(pendingWrites_.data() + at, piece)) return false;
    at += piece;
  }
  pendingWrites_.clear();
  return true;
}

bool StreamServer::AppendDataPacket(const std::uint8_t* payload, std::uint16_t length) {
  std::uint8_t header[kStreamHeaderSize] = {};
  ++dataPackets_;
  std::uint32_t sequence = sequence_++;
  if (options_.badSequenceAt > 0 &&
      dataPackets_ == static_cast<std::uint64_t>(options_.badSequenceAt)) {
    sequence += 1000;  // out of order, never 0 (which would make it a marker)
    log_.Emit({{"event", "bad-sequence"}, {"packet", dataPackets_}, {"sequence", sequence}});
  }
  StoreU16(header + 2, length);
  StoreU32(header + 8, sequence);
  ReportSentStreamPacket(sequence, length, nullptr);
  if (!WriteStreamBytes(header, sizeof header)) return false;
  if (length > 0 && !WriteStreamBytes(payload, length)) return false;
  ++packetsSent_;
  if (length == 0) ++emptyPacketsSent_;
  if (length > 0 && options_.emptyEvery > 0 && dataPackets_ % options_.emptyEvery == 0) {
    return AppendDataPacket(nullptr, 0);
  }
  return true;
}

bool StreamServer::AppendMarker(std::uint32_t endWord) {
  std::vector<std::uint8_t> packet(kStreamHeaderSize + options_.markerBytes, kMarkerFill);
  std::memset(packet.data(), 0, kStreamHeaderSize);
  StoreU16(packet.data() + 2, static_cast<std::uint16_t>(options_.markerBytes));
  StoreU32(packet.data() + 8, 0);  // sequence 0: marker
  StoreU32(packet.data() + kStreamHeaderSize + kMarkerEndWordOffset, endWord);
  StoreU32(packet.data() + kStreamHeaderSize + kMarkerStatusWordOffset, 0);
  sequence_ = 1;
  ++markersSent_;
  ++packetsSent_;
  ReportSentStreamPacket(0, static_cast<std::uint16_t>(options_.markerBytes),
                         packet.data() + kStreamHeaderSize);
  return WriteStreamBytes(packet.data(), packet.size());
}

bool StreamServer::SendLoneEmptyPacket() {
  // The receiving side hands its gathered bytes on only when its buffer is full or when a
  // read returns exactly one empty packet header. So: let everything before reach the peer,
  // pause so that it is read, then write the 12 bytes on their own.
  if (options_.cutWrites && !FlushCutWrites()) return false;
  const std::int64_t start = NowMs();
  for (;;) {
    int unsent = 0;
    if (!net::UnsentBytes(dataFd_, &unsent) || unsent == 0) break;
    if (NowMs() - start >= kDrainLimitMs || Stopping()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.flushPauseMs));
  std::uint8_t header[kStreamHeaderSize] = {};
  ++dataPackets_;
  ReportSentStreamPacket(sequence_, 0, nullptr);
  StoreU32(header + 8, sequence_++);
  if (!WriteAll(header, sizeof header)) return false;
  ++packetsSent_;
  ++emptyPacketsSent_;
  return true;
}

StreamServer::Outcome StreamServer::SendByteStream() {
  const std::uint32_t payload = options_.payload;
  const bool flush = options_.flushAtEnd;
  auto failed = [this] {
    if (peerClosed_.load()) return Outcome::kPeerClosed;
    return sendFailed_ ? Outcome::kFailed : Outcome::kInterrupted;
  };
  std::uint32_t section = 0;
  for (std::uint32_t i = 0; i < frames_.Count(); ++i) {
    if (options_.stopAfter >= 0 && framesSent_ >= static_cast<std::uint64_t>(options_.stopAfter)) {
      if (flush && framesSent_ > 0 && !SendLoneEmptyPacket()) return failed();
      return Outcome::kStopped;
    }
    if (options_.resetAfter >= 0 &&
        framesSent_ >= static_cast<std::uint64_t>(options_.resetAfter)) {
      if (options_.cutWrites && !FlushCutWrites()) return failed();
      ResetConnection();
      return Outcome::kReset;
    }
    if (!PaceFrame(i)) return failed();
    const std::vector<std::uint8_t> frame = frames_.Frame(i);
    FrameHeader header;
    FrameHeader::Read(frame.data(), frame.size(), &header);
    if (frames_.replay() && header.IsEmpty()) {
      // An empty frame in a record is where a marker was: send it as one.
      if (flush && !SendLoneEmptyPacket()) return failed();
      if (!AppendMarker(header.endFlag == 1 ? 0 : 1)) return failed();
    } else {
      const std::uint32_t s = frames_.SectionOf(i);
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
    if (options_.cutWrites && !FlushCutWrites()) return failed();
    ++framesSent_;
    if (options_.flushEvery > 0 && framesSent_ % options_.flushEvery == 0 &&
        !SendLoneEmptyPacket()) {
      return failed();
    }
  }
  if (options_.stream.sections > 0 && !frames_.replay()) {
    if (flush && !SendLoneEmptyPacket()) return failed();
    if (!AppendMarker(0)) return failed();
  }
  if (options_.cutWrites && !FlushCutWrites()) return failed();
  if (flush && !SendLoneEmptyPacket()) return failed();
  return Outcome::kComplete;
}

void StreamServer::ResetConnection() {
  // The receiving thread must be out of every call on the descriptor before it is closed.
  StopReceiver();
  linger hard{1, 0};
  net::SetOption(dataFd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  net::CloseSocket(dataFd_);
  dataFd_ = -1;
  log_.Emit({{"event", "reset"}, {"frames_sent", framesSent_}});
}

int StreamServer::Run() {
  std::string error;
  if (!Bind(&error)) {
    log_.Emit({{"event", "error"}, {"message", error}});
    std::fprintf(stderr, "nss-server: error: %s\n", error.c_str());
    return 1;
  }
  const bool udp = options_.transport == Transport::kUdp;
  Outcome outcome = Outcome::kInterrupted;
  bool requested = false;
  if (udp || AcceptConnection()) {
    receiver_ = std::thread([this, udp] { udp ? ReceiveDatagrams() : ReceiveStream(); });
    requested = WaitForRequest();
  }
  const char* reason = nullptr;
  if (!requested) {
    if (stopRequested_.load()) {
      reason = "signal";
    } else if (peerClosed_.load()) {
      reason = "peer-closed";
    } else {
      reason = "request-timeout";
    }
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.Emit({{"event", "stream-start"},
                 {"peer", PeerText(mediaPeer_)},
                 {"port", ntohs(mediaPeer_.sin_port)},
                 {"frames", frames_.Count()}});
    }
    streamStartMs_ = NowMs();
    if (options_.neverAnswer) {
      outcome = Outcome::kSilent;
    } else {
      outcome = udp || options_.transport == Transport::kRp ? SendPackets() : SendByteStream();
    }
    static const char* const kReasons[] = {
        "complete", "stop-after", "reset", "never-answer", "peer-closed", "signal", "send-failed"};
    reason = kReasons[static_cast<int>(outcome)];
    log_.Emit({{"event", "stream-end"}, {"reason", reason}, {"frames_sent", framesSent_}});
    // Keep serving what the peer sends until it has been quiet for the linger time.
    const std::int64_t sentAt = NowMs();
    while (!stopRequested_.load() && outcome != Outcome::kFailed) {
      const std::int64_t last = std::max(sentAt, lastReceiveMs_.load());
      if (options_.lingerMs >= 0 && NowMs() - last >= options_.lingerMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (stopRequested_.load() && outcome != Outcome::kFailed) reason = "signal";
  }
  StopReceiver();
  log_.Emit({{"event", "done"},
             {"reason", reason},
             {"frames_sent", framesSent_},
             {"packets_sent", packetsSent_},
             {"bytes_sent", bytesSent_},
             {"markers_sent", markersSent_},
             {"empty_packets_sent", emptyPacketsSent_},
             {"dropped", dropped_},
             {"duplicated", duplicated_},
             {"reordered", reordered_},
             {"messages_received", messagesReceived_.load()},
             {"peer_closed", peerClosed_.load()}});
  if (outcome == Outcome::kFailed) return 1;
  if (!requested && !stopRequested_.load() && !peerClosed_.load()) return 1;
  return 0;
}

}  // namespace kavrel::nss
