// log-host: turns the Kavrel log on and makes the library write one line.
//
// The library logs when a packet announces a frame larger than its frame slots. This host plays
// a tiny UDP media server on 127.0.0.1: it builds a session with 64-byte slots, takes the
// session's media request and answers with one packet of a 1000-byte frame. The library logs
// the oversized frame into <folder of this program>/log/Kavrel.log; the program prints that
// path and the line, and exits 0 when the line is there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kavrel/Kavrel.h"

namespace {

std::filesystem::path LogPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "log" / "Kavrel.log";
}

void Put32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

int main() {
  Kavrel::InitLog();

  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("log-host: socket");
    return 1;
  }
  timeval wait{5, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  Kavrel session;
  if (!session.InitModel(false, 0, 0) || !session.SetFrameBuffer(1, 64) ||
      !session.InitNetwork("127.0.0.1", ntohs(address.sin_port), 0, 0, 0, 0) || !session.Start() ||
      !session.RemoteMediaRequery("log", 3, 0)) {
    std::fprintf(stderr, "log-host: the session could not be set up\n");
    return 1;
  }

  unsigned char request[64];
  sockaddr_in client{};
  socklen_t clientSize = sizeof client;
  if (recvfrom(server, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client),
               &clientSize) != 40) {
    std::fprintf(stderr, "log-host: no media request arrived\n");
    return 1;
  }
  // One packet of a 1000-byte frame: larger than the 64-byte slots, so it is logged.
  unsigned char packet[14 + 32] = {};
  Put32(packet, 1);         // frameId
  Put32(packet + 4, 1000);  // frameLength
  packet[10] = 1;           // packetCount 1, packetIndex 0
  Put16(packet + 12, 32);   // payloadLength
  sendto(server, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&client), clientSize);

  const std::filesystem::path log = LogPath();
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::ifstream in(log);
    std::string candidate;
    while (std::getline(in, candidate)) {
      if (candidate.find("Frame length 1000 is larger than the frame slots (64 bytes") !=
          std::string::npos) {
        line = candidate;
      }
    }
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  session.Stop();
  close(server);
  if (line.empty()) {
    std::fprintf(stderr, "log-host: no line in %s\n", log.c_str());
    return 1;
  }
  std::printf("log: %s\nline: %s\n", log.c_str(), line.c_str());
  return 0;
}
