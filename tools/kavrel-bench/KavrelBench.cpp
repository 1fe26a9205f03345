// tools/kavrel-bench/KavrelBench.cpp - the receiving side of the benchmarks.
//
// Two kinds of receiver on 127.0.0.1, measured the same way:
//   --impl kavrel: one or more Kavrel sessions through the public header (InitModel(false),
//                  SetCallBack, InitNetwork, RemoteMediaRequery, Start, Stop), frames counted
//                  in the decode callback; --delivery receive-thread has each session
//                  reassemble and deliver on its receive thread (SetDeliveryOnReceiveThread
//                  before Start), two-threads (the default) leaves that to its assembly thread;
//   --impl bare:   the limit, a minimal blocking loop on the same kind of socket: UDP recv of
//                  each datagram into one buffer, length-prefixed TCP read header then body,
//                  TCP byte stream read in 64 KiB blocks and walked in place.
// Frames come from nss-blast: their video starts with the frame number and ends with the
// sender's CLOCK_MONOTONIC time, so latency is measured from the send of a frame's last
// packet to its delivery. Prints one JSON line with counts, throughput, latency and the CPU
// time of the receiving threads (from /proc/self/task/*/stat).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrel/Kavrel.h"

namespace {

constexpr std::size_t kHeader = 14;  // packet header
constexpr std::size_t kStreamHeader = 12;
constexpr std::size_t kFrameHeader = 24;
constexpr std::size_t kLead = 10;
constexpr std::size_t kMaxLatencySamples = 1 << 20;

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// CPU time of the process's threads, the main thread left out on request: user + system from
// /proc/self/task/*/stat (clock ticks), and the scheduler's run time in ns from
// /proc/self/task/*/schedstat (finer; the same time as the ticks, without the rounding).
struct Cpu {
  double ticks = 0;  // seconds
  double sched = 0;  // seconds
  Cpu operator-(const Cpu& o) const { return {ticks - o.ticks, sched - o.sched}; }
};

Cpu ThreadCpu(bool skipMain) {
  const long hz = sysconf(_SC_CLK_TCK);
  const pid_t self = getpid();
  Cpu total;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return total;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (skipMain && std::atoi(e->d_name) == self) continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream f(dir + "/stat");
    std::string line;
    std::getline(f, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total.ticks += double(utime + stime) / double(hz);
    std::ifstream sf(dir + "/schedstat");
    unsigned long long runNs = 0;
    if (sf >> runNs) total.sched += double(runNs) / 1e9;
  }
  closedir(d);
  return total;
}

// What every receiver counts; written by one receiving thread per stream, read by main.
struct Counters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> firstNs{0};
  std::atomic<std::uint64_t> lastNs{0};
  std::atomic<std::uint64_t> bytesAtFirst{0};
  // The send time of the first frame received: throughput is taken from there to the last
  // delivery, so bytes that waited in socket buffers before the first delivery count fairly.
  std::atomic<std::uint64_t> firstSentNs{0};
  std::atomic<std::uint64_t> packets{0};
  // Latency samples in ns; a slot index is claimed with fetch_add, so streams may share it.
  std::unique_ptr<std::uint64_t[]> latency{new std::uint64_t[kMaxLatencySamples]};
  std::atomic<std::uint64_t> samples{0};

  void Frame(std::uint64_t length, const std::uint8_t* tail8) {
    const std::uint64_t now = NowNs();
    if (tail8 != nullptr) {
      const std::uint64_t sent = Load64(tail8);
      std::uint64_t none = 0;
      firstSentNs.compare_exchange_strong(none, sent);
      const std::uint64_t i = samples.fetch_add(1, std::memory_order_relaxed);
      if (i < kMaxLatencySamples) latency[i] = now >= sent ? now - sent : 0;
    }
    std::uint64_t zero = 0;
    if (firstNs.compare_exchange_strong(zero, now)) bytesAtFirst.store(length);
    lastNs.store(now, std::memory_order_relaxed);
    bytes.fetch_add(length, std::memory_order_relaxed);
    frames.fetch_add(1, std::memory_order_relaxed);
  }
};

Counters* gCounters = nullptr;

void OnFrame(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length, void*) {
  // The video ends with the send time; a frame shorter than its stamp (an empty frame) has none.
  const bool stamped = info != nullptr && info->videoLength >= 16 && length >= info->videoLength;
  gCounters->Frame(static_cast<std::uint64_t>(length),
                   stamped ? data + info->videoLength - 8 : nullptr);
}

// --- the limit: bare loops --------------------------------------------------------------

// Tracks packet-transport frames by their id in a small table: a frame counts once all its
// packets have arrived.
struct PacketFrames {
  struct Entry {
    std::uint32_t id = 0;
    std::uint32_t have = 0;
    std::uint64_t stamp = 0;
  };
  std::vector<Entry> table = std::vector<Entry>(8192);

  void Packet(const std::uint8_t* p, std::size_t n, Counters& c) {
    if (n < kHeader) return;
    const std::uint32_t id = Load32(p);
    const std::uint32_t frameLength = Load32(p + 4);
    const std::uint32_t index = (p[11] >> 4) * 256u + p[9];
    const std::uint32_t count = (p[11] & 0x0Fu) * 256u + p[10];
    const std::uint16_t len = Load16(p + 12);
    if (kHeader + len > n) return;
    Entry& e = table[id % table.size()];
    if (e.id != id) e = Entry{id, 0, 0};
    ++e.have;
    if (index + 1 == count && len >= 8) e.stamp = Load64(p + kHeader + len - 8);
    if (e.have == count) {
      std::uint8_t stamp[8];
      std::memcpy(stamp, &e.stamp, 8);
      c.Frame(frameLength > kLead + kFrameHeader ? frameLength - kLead - kFrameHeader : 0,
              e.stamp != 0 ? stamp : nullptr);
      e.id = 0;
    }
  }
};

int OpenUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 524288;  // the size the library asks for
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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

int ConnectTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  std::uint8_t request[40] = {};
  send(fd, request, sizeof request, MSG_NOSIGNAL);
  return fd;
}

bool RecvExact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Walks the TCP byte stream in place: stream headers, then frame headers and frame bodies
// inside the payloads. Only the 8 stamp bytes at each frame's end are copied.
struct StreamWalker {
  std::uint8_t hdr[kStreamHeader];
  std::size_t hdrHave = 0;
  std::size_t payloadLeft = 0;
  std::uint8_t fh[kFrameHeader];
  std::size_t fhHave = 0;
  std::uint64_t frameLeft = 0;
  std::uint64_t frameVideo = 0;
  std::uint8_t tail[8];

  void Feed(const std::uint8_t* p, std::size_t n, Counters& c) {
    while (n > 0) {
      if (payloadLeft == 0) {
        const std::size_t k = std::min(n, kStreamHeader - hdrHave);
        std::memcpy(hdr + hdrHave, p, k);
        hdrHave += k;
        p += k;
        n -= k;
        if (hdrHave == kStreamHeader) {
          payloadLeft = Load16(hdr + 2);
          hdrHave = 0;
        }
        continue;
      }
      std::size_t k = std::min(n, payloadLeft);
      payloadLeft -= k;
      n -= k;
      while (k > 0) {
        if (fhHave < kFrameHeader) {
          const std::size_t m = std::min(k, kFrameHeader - fhHave);
          std::memcpy(fh + fhHave, p, m);
          fhHave += m;
          p += m;
          k -= m;
          if (fhHave == kFrameHeader) {
            frameVideo = Load32(fh + 12);
            frameLeft = frameVideo + Load16(fh + 20);
            if (frameLeft == 0) {
              c.Frame(0, nullptr);
              fhHave = 0;
            }
          }
          continue;
        }
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, frameLeft));
        // Keep the last 8 bytes of the frame.
        for (std::size_t i = m > 8 ? m - 8 : 0; i < m; ++i) {
          const std::uint64_t fromEnd = frameLeft - i;  // 1..8 for the last bytes
          if (fromEnd <= 8) tail[8 - fromEnd] = p[i];
        }
        frameLeft -= m;
        p += m;
        k -= m;
        if (frameLeft == 0) {
          c.Frame(frameVideo, frameVideo >= 16 ? tail : nullptr);
          fhHave = 0;
        }
      }
    }
  }
};

void BareLoop(const std::string& transport, int fd, Counters& c, std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buf(65536);
  PacketFrames frames;
  StreamWalker walker;
  while (!stop.load(std::memory_order_relaxed)) {
    if (transport == "udp") {
      // The one copy: kernel to our buffer. A 100 ms receive timeout lets the loop see stop.
      const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) continue;
      c.packets.fetch_add(1, std::memory_order_relaxed);
      frames.Packet(buf.data(), static_cast<std::size_t>(r), c);
    } else if (transport == "rptcp") {
      if (!RecvExact(fd, buf.data(), kHeader)) return;
      const std::uint16_t len = Load16(buf.data() + 12);
      if (len > 1400 || !RecvExact(fd, buf.data() + kHeader, len)) return;
      c.packets.fetch_add(1, std::memory_order_relaxed);
      frames.Packet(buf.data(), kHeader + len, c);
    } else {
      const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) return;
      walker.Feed(buf.data(), static_cast<std::size_t>(r), c);
    }
  }
}

// --- options and the run ------------------------------------------------------------------

struct Options {
  std::string impl = "kavrel";
  std::string transport = "udp";
  std::vector<int> ports;       // server ports (UDP: for the library's request; bare: ignored)
  int listenPort = 0;           // bare UDP: the port to bind
  std::uint64_t expect = 0;     // frames to wait for over all streams; 0: until idle/deadline
  double idleSeconds = 1.0;     // end this long after the last frame
  double deadline = 60;         // end at the latest after this many seconds
  double cpuWindow = 0;         // measure CPU over this window after connecting (idle test)
  std::string protocolVersion;  // optional SetNssProtocolVersion
  std::string delivery = "two-threads";  // kavrel: receive-thread or two-threads
};

// A free UDP port on 127.0.0.1 for a session's local end.
int PickUdpPort() {
  const int fd = OpenUdp(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

double Percentile(std::vector<std::uint64_t>& v, double q) {
  if (v.empty()) return 0;
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())));
  return double(v[i]) / 1000.0;  // microseconds
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"kavrel-bench: receive side of the benchmarks (127.0.0.1 only)"};
  app.add_option("--impl", opt.impl, "kavrel or bare")->check(CLI::IsMember({"kavrel", "bare"}));
  app.add_option("--transport", opt.transport, "udp, rptcp or tcp")
      ->check(CLI::IsMember({"udp", "rptcp", "tcp"}));
  app.add_option("--ports", opt.ports, "server ports, one per session")->delimiter(',');
  app.add_option("--listen", opt.listenPort, "bare UDP: port to bind (0: any, printed)");
  app.add_option("--expect", opt.expect, "frames to wait for (all sessions)");
  app.add_option("--idle-end", opt.idleSeconds, "end this long after the last frame");
  app.add_option("--deadline", opt.deadline, "end after this many seconds at the latest");
  app.add_option("--cpu-window", opt.cpuWindow, "idle test: CPU over this many seconds");
  app.add_option("--protocol-version", opt.protocolVersion, "SetNssProtocolVersion");
  app.add_option("--delivery", opt.delivery,
                 "kavrel: where frames are reassembled and delivered: receive-thread "
                 "(SetDeliveryOnReceiveThread(true) before Start) or two-threads (the default)")
      ->check(CLI::IsMember({"receive-thread", "two-threads"}));
  CLI11_PARSE(app, argc, argv);

  Counters counters;
  gCounters = &counters;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Kavrel>> sessions;
  std::vector<std::thread> loops;
  std::vector<int> fds;
  const bool kavrel = opt.impl == "kavrel";

  if (kavrel) {
    if (opt.ports.empty()) {
      std::fprintf(stderr, "kavrel-bench: --ports is required\n");
      return 1;
    }
    const std::uint8_t tcpStream = opt.transport == "tcp" ? 1 : 0;
    const std::uint32_t mode = opt.transport == "rptcp" ? 3 : 0;
    for (int port : opt.ports) {
      auto k = std::make_unique<Kavrel>();
      const int local = opt.transport == "udp" ? PickUdpPort() : 0;
      if (!k->InitModel(false, 0, 0)) return 2;
      k->SetCallBack(&OnFrame, nullptr);
      if (!opt.protocolVersion.empty()) k->SetNssProtocolVersion(std::stoi(opt.protocolVersion));
      if (!k->InitNetwork("127.0.0.1", static_cast<std::uint32_t>(port),
                          static_cast<std::uint32_t>(local), tcpStream, mode, 0)) {
        std::fprintf(stderr, "kavrel-bench: InitNetwork failed\n");
        return 2;
      }
      const char text[] = "bench";
      if (!k->RemoteMediaRequery(text, sizeof text - 1, 1)) return 2;
      if (opt.delivery == "receive-thread" && !k->SetDeliveryOnReceiveThread(true)) {
        std::fprintf(stderr, "kavrel-bench: SetDeliveryOnReceiveThread(true) failed\n");
        return 2;
      }
      if (!k->Start()) {
        std::fprintf(stderr, "kavrel-bench: Start failed\n");
        return 2;
      }
      sessions.push_back(std::move(k));
    }
  } else {
    int fd = -1;
    if (opt.transport == "udp") {
      fd = OpenUdp(opt.listenPort);
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      std::printf("listening %d\n", ntohs(a.sin_port));
      std::fflush(stdout);
    } else {
      if (opt.ports.empty()) return 1;
      fd = ConnectTcp(opt.ports[0]);
      int size = 524288;
      if (opt.transport == "rptcp") setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (fd < 0) {
      std::perror("kavrel-bench: socket");
      return 2;
    }
    fds.push_back(fd);
    loops.emplace_back([&, fd] { BareLoop(opt.transport, fd, counters, stop); });
  }

  const std::uint64_t t0 = NowNs();
  double cpuWindowSeconds = 0;
  Cpu cpuWindowUsed;
  if (opt.cpuWindow > 0) {
    // Idle: connected and requested, nothing arriving (the sender holds back).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Cpu c0 = ThreadCpu(true);
    const std::uint64_t w0 = NowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.cpuWindow));
    cpuWindowUsed = ThreadCpu(true) - c0;
    cpuWindowSeconds = double(NowNs() - w0) / 1e9;
  }

  // Wait for the frames, for the stream to fall idle, or for the deadline.
  bool haveFirst = false;
  Cpu cpuAtFirst;
  const Cpu cpuStart = ThreadCpu(true);
  // CPU is read again whenever frames came in, so the idle tail before the end is not counted.
  Cpu cpuAtLast = cpuStart;
  std::uint64_t framesSeen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (counters.frames.load() != framesSeen) {
      framesSeen = counters.frames.load();
      cpuAtLast = ThreadCpu(true);
    }
    const std::uint64_t now = NowNs();
    const std::uint64_t first = counters.firstNs.load();
    if (first != 0 && !haveFirst) {
      cpuAtFirst = ThreadCpu(true);
      haveFirst = true;
    }
    if (opt.expect > 0 && counters.frames.load() >= opt.expect) break;
    // A frame may have come in since `now` was read: then the stream is not idle.
    const std::uint64_t last = counters.lastNs.load();
    if (last != 0 && last<now&& double(now - last) / 1e9> opt.idleSeconds) break;
    if (double(now - t0) / 1e9 > opt.deadline) break;
  }
  const Cpu cpuEnd = framesSeen == counters.frames.load() ? cpuAtLast : ThreadCpu(true);

  stop = true;
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (auto& t : loops) t.join();
  for (int fd : fds) close(fd);
  // Stop every session first, then tear them down side by side: each teardown waits for its
  // threads, and one after another that adds up with many sessions.
  for (auto& k : sessions) k->Stop();
  std::vector<std::thread> teardown;
  for (auto& k : sessions) teardown.emplace_back([s = std::move(k)]() mutable { s.reset(); });
  for (auto& t : teardown) t.join();
  sessions.clear();

  const std::uint64_t frames = counters.frames.load();
  const double span =
      counters.lastNs > counters.firstNs ? double(counters.lastNs - counters.firstNs) / 1e9 : 0.0;
  const double sendSpan = counters.firstSentNs != 0 && counters.lastNs > counters.firstSentNs
                              ? double(counters.lastNs - counters.firstSentNs) / 1e9
                              : span;
  const double mbps = sendSpan > 0 ? double(counters.bytes) / sendSpan / 1e6 : 0;
  const Cpu streamCpu = haveFirst ? cpuEnd - cpuAtFirst : cpuEnd - cpuStart;
  std::vector<std::uint64_t> lat(
      counters.latency.get(),
      counters.latency.get() + std::min<std::uint64_t>(counters.samples, kMaxLatencySamples));
  std::sort(lat.begin(), lat.end());
  std::printf(
      "{\"impl\": \"%s\", \"delivery\": \"%s\", \"transport\": \"%s\", \"sessions\": %zu, "
      "\"frames\": %llu, "
      "\"packets\": %llu, \"bytes\": %llu, \"span\": %.6f, \"mbytes_per_s\": %.3f, "
      "\"cpu_stream\": %.3f, \"cpu_per_s\": %.5f, \"sched_per_s\": %.5f, "
      "\"idle_cpu\": %.3f, \"idle_seconds\": %.3f, \"idle_cpu_per_s\": %.5f, "
      "\"idle_sched_per_s\": %.5f, \"lat_samples\": %zu, \"lat_p50_us\": %.1f, "
      "\"lat_p99_us\": %.1f, \"lat_max_us\": %.1f}\n",
      opt.impl.c_str(), kavrel ? opt.delivery.c_str() : "", opt.transport.c_str(), kavrel ? opt.ports.size() : std::size_t{1},
      (unsigned long long)frames, (unsigned long long)counters.packets.load(),
      (unsigned long long)counters.bytes.load(), span, mbps, streamCpu.ticks,
      span > 0 ? streamCpu.ticks / span : 0.0, span > 0 ? streamCpu.sched / span : 0.0,
      cpuWindowUsed.ticks, cpuWindowSeconds,
      cpuWindowSeconds > 0 ? cpuWindowUsed.ticks / cpuWindowSeconds : 0.0,
      cpuWindowSeconds > 0 ? cpuWindowUsed.sched / cpuWindowSeconds : 0.0, lat.size(),
      Percentile(lat, 0.50), Percentile(lat, 0.99), lat.empty() ? 0.0 : double(lat.back()) / 1000);
  return 0;
}
