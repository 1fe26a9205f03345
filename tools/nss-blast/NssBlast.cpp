// tools/nss-blast/NssBlast.cpp - a fast NSS sender for benchmarks, on 127.0.0.1.
//
// Sends synthetic frames over UDP (datagrams in sendmmsg batches), length-prefixed TCP
// (PacketHeader + payload) or the TCP byte stream (StreamPacketHeader + joined frames), at a
// packet rate, a frame rate or flat out, for a count of frames or a duration. It waits for the
// client's 40-byte media request (UDP: answers to the request's source; TCP: accepts, then
// reads the 40 bytes) or, for UDP, sends straight to a given port.
//
// Every frame's video starts with its 64-bit frame number and ends with the CLOCK_MONOTONIC
// time (ns) taken just before the write that carries the frame's last bytes, so a receiver on
// the same machine can measure latency from the last packet's send to its delivery.
//
// The tool never links the library; it shares only the layouts of the wire headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace {

using kavrel::kFrameHeaderSize;
using kavrel::kPacketFrameLead;
using kavrel::kPacketHeaderSize;
using kavrel::kStreamHeaderSize;
using kavrel::StoreU16;
using kavrel::StoreU32;
using kavrel::StoreU64;

constexpr std::size_t kRequestSize = 40;
constexpr std::uint32_t kMaxPackets = 4095;
constexpr std::size_t kBatch = 64;  // datagrams per sendmmsg

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

void SleepUntilNs(std::uint64_t t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t / 1000000000ull);
  ts.tv_nsec = static_cast<long>(t % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

struct Options {
  std::string transport = "udp";   // udp | rptcp | tcp
  int port = 0;                    // listening port; 0: the system picks one (printed)
  int to = 0;                      // UDP only: send to 127.0.0.1:to without waiting
  int streams = 1;                 // UDP only: independent streams, one socket each
  double rate = 0;                 // packets per second over all streams; 0 with fps 0: flat out
  double fps = 0;                  // frames per second per stream (wins over rate)
  std::uint32_t frameSize = 8000;  // video bytes per frame
  std::uint32_t payload = 1400;    // payload bytes per packet
  std::uint64_t count = 0;         // frames per stream; 0: duration only
  double duration = 0;             // seconds; 0: count only
  bool emptyAfterFrame = false;    // TCP stream: an empty data packet after each frame
  double emptyGapUs = 0;           // pause before that empty packet, microseconds
  double waitSeconds = 15;         // longest wait for the client
  double lingerSeconds = 0.5;      // TCP: keep the connection open after the last frame
  double idleSeconds = 0;          // after connecting, send nothing for this long first
  std::uint64_t trailer = 0;       // UDP --to only: trailer datagrams at 10k/s until refused
};

// One stream's state: its socket, its peer and its frame numbering.
struct Stream {
  int fd = -1;
  sockaddr_in peer{};
  std::uint64_t frameNumber = 0;
  std::uint32_t sequence = 1;  // TCP stream packets
};

// Builds one frame's wire bytes for the transport into `out` (packets back to back) and
// records where each packet starts. The timestamp is written later, by StampFrame.
struct FrameBuilder {
  const Options& opt;
  std::vector<std::uint8_t> out;
  std::vector<std::size_t> starts;  // packet offsets in `out`
  std::size_t stampOffset = 0;      // where the 8-byte send time goes in `out`

  explicit FrameBuilder(const Options& o) : opt(o) {}

  void FillFrameHeader(std::uint8_t* h, std::uint64_t n) const {
    std::memset(h, 0, kFrameHeaderSize);
    StoreU16(h + 0, 1);
    StoreU16(h + 2, 2);
    StoreU16(h + 4, 3);
    StoreU16(h + 6, static_cast<std::uint16_t>(n % 1000));
    StoreU32(h + 8, static_cast<std::uint32_t>(1700000000u + n / 25));
    StoreU32(h + 12, opt.frameSize);
  }

  void Build(Stream& s) {
    const std::uint64_t n = s.frameNumber++;
    out.clear();
    starts.clear();
    if (opt.transport == "tcp") {
      BuildStream(s, n);
    } else {
      BuildPackets(s, n);
    }
  }

  // 10 lead bytes + FrameHeader + video, cut into PacketHeader packets.
  void BuildPackets(Stream& s, std::uint64_t n) {
    (void)s;
    const std::uint32_t frameLength = kPacketFrameLead + kFrameHeaderSize + opt.frameSize;
    std::vector<std::uint8_t>& frame = scratch;
    frame.assign(frameLength, 0x5A);
    std::memset(frame.data(), 0, kPacketFrameLead);
    FillFrameHeader(frame.data() + kPacketFrameLead, n);
    StoreU64(frame.data() + kPacketFrameLead + kFrameHeaderSize, n);
    const std::uint32_t count = (frameLength + opt.payload - 1) / opt.payload;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t at = i * opt.payload;
      const std::uint32_t len = std::min(opt.payload, frameLength - at);
      starts.push_back(out.size());
      const std::size_t base = out.size();
      out.resize(base + kPacketHeaderSize + len);
      std::uint8_t* p = out.data() + base;
      StoreU32(p, static_cast<std::uint32_t>(n + 1));  // frame id 0 never finishes a slot
      StoreU32(p + 4, frameLength);
      p[8] = 0;
      p[9] = static_cast<std::uint8_t>(i & 0xFF);
      p[10] = static_cast<std::uint8_t>(count & 0xFF);
      p[11] = static_cast<std::uint8_t>(((i >> 8) & 0x0F) << 4 | ((count >> 8) & 0x0F));
      StoreU16(p + 12, static_cast<std::uint16_t>(len));
      std::memcpy(p + kPacketHeaderSize, frame.data() + at, len);
    }
    stampOffset = out.size() - 8;
  }

  // Stream packets whose payloads carry FrameHeader + video; this frame ends its own packet.
  void BuildStream(Stream& s, std::uint64_t n) {
    const std::uint32_t frameLength = kFrameHeaderSize + opt.frameSize;
    std::vector<std::uint8_t>& frame = scratch;
    frame.assign(frameLength, 0x5A);
    FillFrameHeader(frame.data(), n);
    StoreU64(frame.data() + kFrameHeaderSize, n);
    for (std::uint32_t at = 0; at < frameLength; at += opt.payload) {
      const std::uint32_t len = std::min(opt.payload, frameLength - at);
      starts.push_back(out.size());
      const std::size_t base = out.size();
      out.resize(base + kStreamHeaderSize + len);
      std::uint8_t* p = out.data() + base;
      std::memset(p, 0, kStreamHeaderSize);
      StoreU16(p + 2, static_cast<std::uint16_t>(len));
      StoreU32(p + 8, s.sequence++);
      std::memcpy(p + kStreamHeaderSize, frame.data() + at, len);
    }
    stampOffset = out.size() - 8;
  }

  void Stamp() { StoreU64(out.data() + stampOffset, NowNs()); }

  std::vector<std::uint8_t> scratch;
};

bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int BindUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits on all UDP sockets for one request each; false when the wait runs out.
bool AwaitUdpRequests(std::vector<Stream>& streams, double seconds) {
  const std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(seconds * 1e9);
  std::size_t waiting = streams.size();
  std::vector<bool> have(streams.size(), false);
  while (waiting > 0) {
    const std::uint64_t now = NowNs();
    if (now >= deadline) return false;
    std::vector<pollfd> fds;
    for (const Stream& s : streams) fds.push_back({s.fd, POLLIN, 0});
    const int ms = static_cast<int>((deadline - now) / 1000000ull) + 1;
    if (poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) return false;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t r =
          recvfrom(streams[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (r == static_cast<ssize_t>(kRequestSize) && !have[i]) {
        have[i] = true;
        streams[i].peer = from;
        --waiting;
      }
    }
  }
  return true;
}

// Paces sends: `Due(sent)` says how many more units may go now, sleeping until one may.
struct Pacer {
  double rate;  // units per second; 0: flat out
  std::uint64_t start = NowNs();
  std::uint64_t Due(std::uint64_t sent) const {
    if (rate <= 0) return ~0ull;
    for (;;) {
      const double elapsed = double(NowNs() - start) / 1e9;
      const auto allowed = static_cast<std::uint64_t>(elapsed * rate) + 1;
      if (allowed > sent) return allowed - sent;
      SleepUntilNs(start + static_cast<std::uint64_t>(double(sent) / rate * 1e9));
    }
  }
};

struct Totals {
  std::uint64_t frames = 0, packets = 0, bytes = 0, dropped = 0, trailer = 0;
};

bool Finished(const Options& opt, std::uint64_t framesPerStream, std::uint64_t start) {
  if (opt.count > 0 && framesPerStream >= opt.count) return true;
  if (opt.duration > 0 && double(NowNs() - start) / 1e9 >= opt.duration) return true;
  return opt.count == 0 && opt.duration == 0;
}

int RunUdp(const Options& opt, Totals& t) {
  std::vector<Stream> streams(static_cast<std::size_t>(opt.streams));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    streams[i].fd = BindUdp(opt.to > 0 ? 0 : (opt.port == 0 ? 0 : opt.port + int(i)));
    if (streams[i].fd < 0) {
      std::perror("nss-blast: bind");
      return 2;
    }
  }
  if (opt.to > 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(opt.to));
    streams[0].peer = a;
    // Connected, so that a receiver that has gone away shows as a refused send.
    connect(streams[0].fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::printf("ready\n");
    std::fflush(stdout);
  } else {
    std::printf("ports");
    for (const Stream& s : streams) std::printf(" %d", LocalPort(s.fd));
    std::printf("\n");
    std::fflush(stdout);
    if (!AwaitUdpRequests(streams, opt.waitSeconds)) {
      std::fprintf(stderr, "nss-blast: no request within %.0f s\n", opt.waitSeconds);
      return 3;
    }
  }
  if (opt.idleSeconds > 0) SleepUntilNs(NowNs() + std::uint64_t(opt.idleSeconds * 1e9));

  FrameBuilder fb(opt);
  const bool byFrame = opt.fps > 0;
  Pacer pacer{byFrame ? opt.fps * double(streams.size()) : opt.rate};
  const std::uint64_t start = NowNs();
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::uint64_t perStream = 0;
  std::size_t next = 0;  // stream whose frame is built next
  while (!Finished(opt, perStream, start)) {
    Stream& s = streams[next];
    fb.Build(s);
    const std::size_t packets = fb.starts.size();
    std::size_t sentOfFrame = 0;
    if (byFrame) pacer.Due(t.frames);
    while (sentOfFrame < packets) {
      std::size_t n = std::min(kBatch, packets - sentOfFrame);
      if (!byFrame) n = std::min<std::uint64_t>(n, pacer.Due(t.packets));
      const bool carriesLast = sentOfFrame + n == packets;
      if (carriesLast) fb.Stamp();
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t idx = sentOfFrame + k;
        const std::size_t end = idx + 1 < packets ? fb.starts[idx + 1] : fb.out.size();
        iovs[k].iov_base = fb.out.data() + fb.starts[idx];
        iovs[k].iov_len = end - fb.starts[idx];
        std::memset(&msgs[k], 0, sizeof msgs[k]);
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        if (opt.to == 0) {
          msgs[k].msg_hdr.msg_name = &s.peer;
          msgs[k].msg_hdr.msg_namelen = sizeof s.peer;
        }
      }
      const int r = sendmmsg(s.fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (r < 0) {
        if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
          // Loopback queue full, or the receiver not (yet) there: the datagram is lost.
          t.dropped += n;
          t.packets += n;
          sentOfFrame += n;
          continue;
        }
        std::perror("nss-blast: sendmmsg");
        return 4;
      }
      for (int k = 0; k < r; ++k) t.bytes += iovs[k].iov_len;
      t.packets += static_cast<std::uint64_t>(r);
      sentOfFrame += static_cast<std::size_t>(r);
    }
    ++t.frames;
    next = (next + 1) % streams.size();
    if (next == 0) ++perStream;
  }

  // Trailer: datagrams at 10,000 per second until the receiver (gst-launch with num-buffers)
  // has had its fill and gone away; how many it took tells how many data datagrams it lost.
  if (opt.to > 0 && opt.trailer > 0) {
    std::vector<std::uint8_t> one(kPacketHeaderSize + 16, 0);
    Pacer tp{10000};
    for (std::uint64_t i = 0; i < opt.trailer; ++i) {
      tp.Due(i);
      if (send(streams[0].fd, one.data(), one.size(), 0) < 0 && errno == ECONNREFUSED) break;
      ++t.trailer;
    }
  }
  for (Stream& s : streams) close(s.fd);
  return 0;
}

int RunTcp(const Options& opt, Totals& t) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(opt.port));
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0) {
    std::perror("nss-blast: listen");
    return 2;
  }
  std::printf("ports %d\n", LocalPort(ls));
  std::fflush(stdout);
  pollfd pfd{ls, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(opt.waitSeconds * 1000)) <= 0) {
    std::fprintf(stderr, "nss-blast: no client within %.0f s\n", opt.waitSeconds);
    return 3;
  }
  const int fd = accept(ls, nullptr, nullptr);
  close(ls);
  if (fd < 0) return 3;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The request: exactly 40 bytes before anything is sent.
  std::uint8_t req[kRequestSize];
  std::size_t have = 0;
  while (have < kRequestSize) {
    pollfd rp{fd, POLLIN, 0};
    if (poll(&rp, 1, static_cast<int>(opt.waitSeconds * 1000)) <= 0) return 3;
    const ssize_t r = recv(fd, req + have, kRequestSize - have, 0);
    if (r <= 0) return 3;
    have += static_cast<std::size_t>(r);
  }
  if (opt.idleSeconds > 0) SleepUntilNs(NowNs() + std::uint64_t(opt.idleSeconds * 1e9));

  Stream s;
  s.fd = fd;
  FrameBuilder fb(opt);
  const bool byFrame = opt.fps > 0;
  Pacer pacer{byFrame ? opt.fps : opt.rate};
  const std::uint64_t start = NowNs();
  std::uint8_t empty[kStreamHeaderSize];
  while (!Finished(opt, t.frames, start)) {
    fb.Build(s);
    const std::size_t packets = fb.starts.size();
    if (byFrame) pacer.Due(t.frames);
    if (byFrame || opt.rate <= 0) {
      fb.Stamp();
      if (!SendAll(fd, fb.out.data(), fb.out.size())) return 4;
      t.packets += packets;
    } else {
      // Packet pacing: contiguous runs of the packets that are due, in one write each.
      std::size_t i = 0;
      while (i < packets) {
        const std::size_t n = std::min<std::uint64_t>(packets - i, pacer.Due(t.packets));
        const std::size_t from = fb.starts[i];
        const std::size_t to = i + n < packets ? fb.starts[i + n] : fb.out.size();
        if (i + n == packets) fb.Stamp();
        if (!SendAll(fd, fb.out.data() + from, to - from)) return 4;
        i += n;
        t.packets += n;
      }
    }
    t.bytes += fb.out.size();
    if (opt.transport == "tcp" && opt.emptyAfterFrame) {
      // Its own write, so that it reaches the client in a read of its own and ends the
      // client's gathering of a large block.
      if (opt.emptyGapUs > 0) SleepUntilNs(NowNs() + std::uint64_t(opt.emptyGapUs * 1000));
      std::memset(empty, 0, sizeof empty);
      StoreU32(empty + 8, s.sequence++);
      if (!SendAll(fd, empty, sizeof empty)) return 4;
      ++t.packets;
      t.bytes += sizeof empty;
    }
    ++t.frames;
  }
  if (opt.lingerSeconds > 0) SleepUntilNs(NowNs() + std::uint64_t(opt.lingerSeconds * 1e9));
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"nss-blast: a fast NSS sender for benchmarks (127.0.0.1 only)"};
  app.add_option("--transport", opt.transport,
                 "udp, rptcp (length-prefixed TCP) or tcp (byte stream)")
      ->check(CLI::IsMember({"udp", "rptcp", "tcp"}));
  app.add_option("--port", opt.port, "listening port (0: any, printed as 'ports N')");
  app.add_option("--to", opt.to, "UDP: send to 127.0.0.1:PORT without waiting for a request");
  app.add_option("--streams", opt.streams, "UDP: independent streams, one socket each")
      ->check(CLI::Range(1, 1024));
  app.add_option("--rate", opt.rate, "packets per second (0 and no --fps: flat out)");
  app.add_option("--fps", opt.fps, "frames per second per stream");
  app.add_option("--frame-size", opt.frameSize, "video bytes per frame (16 or more)")
      ->check(CLI::Range(16u, 4u << 20));
  app.add_option("--payload", opt.payload, "payload bytes per packet")
      ->check(CLI::Range(64u, 1400u));
  app.add_option("--count", opt.count, "frames per stream");
  app.add_option("--duration", opt.duration, "seconds to send");
  app.add_flag("--empty-after-frame", opt.emptyAfterFrame,
               "TCP stream: send an empty data packet after every frame");
  app.add_option("--empty-gap-us", opt.emptyGapUs,
                 "TCP stream: pause before the empty packet (microseconds)");
  app.add_option("--wait", opt.waitSeconds, "seconds to wait for the client");
  app.add_option("--linger", opt.lingerSeconds,
                 "TCP: seconds to keep the connection after the end");
  app.add_option("--idle", opt.idleSeconds, "seconds to send nothing after the client is there");
  app.add_option("--trailer", opt.trailer, "UDP --to: up to N trailer datagrams until refused");
  CLI11_PARSE(app, argc, argv);

  if (opt.transport != "tcp") {
    const std::uint32_t frameLength = kPacketFrameLead + kFrameHeaderSize + opt.frameSize;
    if ((frameLength + opt.payload - 1) / opt.payload > kMaxPackets) {
      std::fprintf(stderr, "nss-blast: a frame of %u bytes needs more than %u packets\n",
                   frameLength, kMaxPackets);
      return 1;
    }
  }
  if (opt.duration <= 0 && opt.count == 0 && opt.idleSeconds <= 0) opt.count = 1000;
  if (opt.transport != "udp" && opt.streams != 1) {
    std::fprintf(stderr, "nss-blast: --streams is for UDP only\n");
    return 1;
  }
  Totals t;
  const std::uint64_t t0 = NowNs();
  const int rc = opt.transport == "udp" ? RunUdp(opt, t) : RunTcp(opt, t);
  const double secs = double(NowNs() - t0) / 1e9;
  std::printf(
      "{\"frames\": %llu, \"packets\": %llu, \"bytes\": %llu, \"dropped\": %llu, "
      "\"trailer\": %llu, \"seconds\": %.3f}\n",
      (unsigned long long)t.frames, (unsigned long long)t.packets, (unsigned long long)t.bytes,
      (unsigned long long)t.dropped, (unsigned long long)t.trailer, secs);
  return rc;
}
