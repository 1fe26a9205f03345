// kavrel-soak - a load and leak run through the public API of libkavrel.
//
// Starts N sessions (64 by default) over UDP on 127.0.0.1, each fed by a sender of this tool
// at a fixed bit rate (4 Mbit/s by default: 25 frames a second of 20000 bytes, in packets of
// 1400 payload bytes), for a bounded time (600 s by default). Every second it writes one CSV
// line: elapsed seconds, resident memory (VmRSS, kB), open descriptors, threads, frames
// delivered so far, and frames whose bytes were not what was sent. At the end every session is
// stopped and destroyed and the counts are written once more.
//
//   kavrel-soak [--sessions N] [--seconds N] [--kbps N] [--csv FILE]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavrel/Kavrel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFps = 25;
constexpr std::uint32_t kPiece = 1400;
constexpr std::uint32_t kLead = 10;
constexpr std::uint32_t kHeader = 24;

int CountEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
std::uint8_t Body(std::uint32_t frame, std::uint32_t k) {
  return static_cast<std::uint8_t>(frame * 131 + k * 7);
}

struct Counters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bad{0};
};

// The frame number travels in header bytes 16..19; the callback sees the bytes after the
// 24-byte header, with the header's fields in the description.
void OnFrame(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
             void* user) {
  auto* counters = static_cast<Counters*>(user);
  const std::uint32_t frame = static_cast<std::uint32_t>(info->seconds);
  bool good = length > 0 &&
              static_cast<std::uint32_t>(length) == static_cast<std::uint32_t>(info->videoLength);
  for (std::int32_t k = 0; good && k < length; ++k) good = data[k] == Body(frame, k);
  counters->frames.fetch_add(1, std::memory_order_relaxed);
  if (!good) counters->bad.fetch_add(1, std::memory_order_relaxed);
}

// One sender: a UDP socket that waits for its session's request, then sends frames at the rate.
struct Sender {
  int socket = -1;
  std::uint16_t port = 0;
  sockaddr_in client{};
  bool requested = false;
  std::uint32_t next = 0;
};

bool OpenSender(Sender* s) {
  s->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s->socket < 0 || bind(s->socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return false;
  int size = 4 << 20;
  setsockopt(s->socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t len = sizeof a;
  getsockname(s->socket, reinterpret_cast<sockaddr*>(&a), &len);
  s->port = ntohs(a.sin_port);
  return true;
}

void SendFrame(Sender* s, std::uint32_t videoBytes, std::vector<std::uint8_t>& scratch) {
  const std::uint32_t i = s->next++;
  const std::uint32_t total = kLead + kHeader + videoBytes;
  scratch.assign(total, 0);
  std::uint8_t* f = scratch.data() + kLead;
  Put16(f, 0x0102);
  Put16(f + 2, 0x0304);
  Put16(f + 4, 0x0506);
  Put32(f + 8, i);  // seconds carries the frame number: delivery hands it back
  Put32(f + 12, videoBytes);
  Put32(f + 16, i);
  for (std::uint32_t k = 0; k < videoBytes; ++k) f[kHeader + k] = Body(i, k);
  const std::uint32_t count = (total + kPiece - 1) / kPiece;
  std::uint8_t packet[14 + kPiece];
  for (std::uint32_t p = 0; p < count; ++p) {
    const std::uint32_t at = p * kPiece;
    const std::uint32_t n = total - at < kPiece ? total - at : kPiece;
    Put32(packet, i + 1);
    Put32(packet + 4, total);
    packet[8] = 0;
    packet[9] = static_cast<std::uint8_t>(p);
    packet[10] = static_cast<std::uint8_t>(count);
    packet[11] = static_cast<std::uint8_t>(((p >> 8) << 4) | (count >> 8));
    Put16(packet + 12, static_cast<std::uint16_t>(n));
    std::memcpy(packet + 14, scratch.data() + at, n);
    sendto(s->socket, packet, 14 + n, 0, reinterpret_cast<sockaddr*>(&s->client), sizeof s->client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 64;
  int seconds = 600;
  int kbps = 4000;
  std::string csvPath = "kavrel-soak.csv";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sessions")
      sessions = std::atoi(argv[i + 1]);
    else if (a == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (a == "--kbps")
      kbps = std::atoi(argv[i + 1]);
    else if (a == "--csv")
      csvPath = argv[i + 1];
    else {
      std::fprintf(stderr,
                   "usage: kavrel-soak [--sessions N] [--seconds N] [--kbps N] [--csv FILE]\n");
      return 2;
    }
  }
  const std::uint32_t frameBytes = static_cast<std::uint32_t>(kbps) * 1000 / 8 / kFps;
  const std::uint32_t videoBytes =
      frameBytes > kLead + kHeader + 1 ? frameBytes - kLead - kHeader : 1;
  std::FILE* csv = std::fopen(csvPath.c_str(), "w");
  if (csv == nullptr) return 2;
  std::fprintf(csv, "seconds,rss_kb,fds,threads,frames,bad_frames\n");
  const long rss0 = ResidentKb();
  const int fds0 = CountEntries("/proc/self/fd"), threads0 = CountEntries("/proc/self/task");
  std::fprintf(csv, "0,%ld,%d,%d,0,0\n", rss0, fds0, threads0);

  Counters counters;
  std::vector<Sender> senders(static_cast<std::size_t>(sessions));
  std::vector<std::unique_ptr<Kavrel>> objects;
  for (auto& s : senders) {
    if (!OpenSender(&s)) return 1;
    auto k = std::make_unique<Kavrel>();
    k->InitModel(false, 0, 0);
    k->SetCallBack(&OnFrame, &counters);
    k->SetNssProtocolVersion(259);
    if (!k->InitNetwork("127.0.0.1", s.port, 0, 0, 0, 0) || !k->RemoteMediaRequery("soak", 4, 1) ||
        !k->Start()) {
      std::fprintf(stderr, "kavrel-soak: a session could not start\n");
      return 1;
    }
    objects.push_back(std::move(k));
  }

  std::atomic<bool> running{true};
  std::thread feeder([&] {
    std::vector<std::uint8_t> scratch;
    const auto start = Clock::now();
    std::uint64_t tick = 0;
    while (running.load()) {
      for (auto& s : senders) {
        // The first datagram is the session's request and names its receive socket; the
        // heartbeats that follow come from a socket of their own and change nothing.
        std::uint8_t request[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        while (recvfrom(s.socket, request, sizeof request, MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &len) > 0) {
          if (!s.requested) s.client = from;
          s.requested = true;
          len = sizeof from;
        }
        if (s.requested) SendFrame(&s, videoBytes, scratch);
      }
      ++tick;
      std::this_thread::sleep_until(start + std::chrono::microseconds(tick * 1000000 / kFps));
    }
  });

  const auto start = Clock::now();
  for (int t = 1; t <= seconds; ++t) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    std::fprintf(csv, "%d,%ld,%d,%d,%llu,%llu\n", t, ResidentKb(), CountEntries("/proc/self/fd"),
                 CountEntries("/proc/self/task"),
                 static_cast<unsigned long long>(counters.frames.load()),
                 static_cast<unsigned long long>(counters.bad.load()));
    std::fflush(csv);
  }
  running = false;
  feeder.join();
  for (auto& k : objects) k->Stop();
  objects.clear();
  for (auto& s : senders) close(s.socket);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int fds1 = CountEntries("/proc/self/fd"), threads1 = CountEntries("/proc/self/task");
  std::fprintf(csv, "%d,%ld,%d,%d,%llu,%llu\n", seconds + 1, ResidentKb(), fds1, threads1,
               static_cast<unsigned long long>(counters.frames.load()),
               static_cast<unsigned long long>(counters.bad.load()));
  std::fclose(csv);
  const std::uint64_t expected = static_cast<std::uint64_t>(sessions) * kFps * seconds;
  std::printf(
      "kavrel-soak: %d sessions, %d s, %u-byte frames: %llu frames delivered (about %llu sent), "
      "%llu bad; descriptors %d -> %d, threads %d -> %d, VmRSS %ld -> %ld kB\n",
      sessions, seconds, frameBytes, static_cast<unsigned long long>(counters.frames.load()),
      static_cast<unsigned long long>(expected),
      static_cast<unsigned long long>(counters.bad.load()), fds0, fds1, threads0, threads1, rss0,
      ResidentKb());
  return counters.bad.load() == 0 && fds1 == fds0 && threads1 == threads0 ? 0 : 1;
}
