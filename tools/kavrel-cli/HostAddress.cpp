// tools/kavrel-cli/HostAddress.cpp - getaddrinfo and a trial bind, POSIX and Windows.
#include "HostAddress.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>

namespace kavrel::cli {

namespace {

#if defined(_WIN32)
// Winsock wants a start before the first call; the library's own start is for its own sockets.
struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// The function-local static runs WSAStartup on the first call only, so both entry points can call
// this freely.
void StartSockets() { static WinsockStart start; }
#else
void StartSockets() {}
#endif

// Digits and dots only: meant as a quad, never sent to a name server.
bool LooksNumeric(const std::string& host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

bool ResolveIpv4(const std::string& host, std::string* dotted, std::string* error) {
  StartSockets();
  if (host.empty()) {
    *error = "no host given";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  if (LooksNumeric(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    if (LooksNumeric(host)) {
      *error = "'" + host + "' is not a dotted IPv4 address";
    } else {
      *error = "'" + host + "' has no IPv4 address (" + gai_strerror(result) + ")";
    }
    return false;
  }
  sockaddr_in address;
  // Only the first address found is used. It is copied out because freeaddrinfo releases the list
  // that holds it.
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  *dotted = text;
  return true;
}

bool LocalUdpPortInUse(std::uint16_t port) {
  StartSockets();
#if defined(_WIN32)
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
#else
  const int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // With no socket there is nothing to test, so the port is reported as not in use.
  if (s < 0) return false;
#endif
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // The wildcard address makes the bind collide with a holder on any local address, loopback
  // included. Port 0 lets the system choose a free port.
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
#if defined(_WIN32)
  const bool inUse = !bound && WSAGetLastError() == WSAEADDRINUSE;
  closesocket(s);
#else
  // errno is read before close, which could overwrite it. Other bind failures, such as EACCES on a
  // privileged port, give false.
  const bool inUse = !bound && errno == EADDRINUSE;
  close(s);
#endif
  return inUse;
}

}  // namespace kavrel::cli
