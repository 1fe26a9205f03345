// tools/kavrel-cli/SessionSetup.cpp - the calling order of a receiving session.
#include "SessionSetup.h"

#include <cstdlib>

#include "HostAddress.h"

namespace kavrel::cli {

namespace {

constexpr std::uint32_t kPrefixedMode = 3;  // InitNetwork's transportMode for length prefixes

// One decimal number of at most max, no sign, no spaces.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

}  // namespace

std::string CanonicalTransport(const std::string& name) {
  return name == kPrefixedAlias ? std::string(kPrefixed) : name;
}

bool ParseServer(const std::string& text, std::string* address, std::uint16_t* port,
                 std::string* error) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = "--server: expected HOST:PORT, got '" + text + "'";
    return false;
  }
  std::string host = text.substr(0, colon);
  unsigned long value = 0;
  if (!ParseNumber(text.substr(colon + 1), 65535, &value) || value == 0) {
    *error =
        "--server: the port must be a number from 1 to 65535, got '" + text.substr(colon + 1) + "'";
    return false;
  }
  std::string reason;
  if (!ResolveIpv4(host, address, &reason)) {
    *error = "--server: " + reason;
    return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool OpenSession(Kavrel& session, const ConnectOptions& options, bool usePlayer,
                 KavrelDecodeCallback callback, void* user, bool deliverOnReceiveThread,
                 std::string* error, const std::function<void(Kavrel&)>& beforeStart) {
  if (!session.InitModel(usePlayer, 0, 0)) {
    *error = usePlayer ? "InitModel failed: the player library gave no instance"
                       : "InitModel failed: the session could not be built";
    return false;
  }
  if (callback != nullptr) session.SetCallBack(callback, user);
  // Consumers that never block (counters, the player's own queue) let the receive thread deliver
  // itself and spare a second thread's wake per burst.
  session.SetDeliveryOnReceiveThread(deliverOnReceiveThread);
  session.SetNssProtocolVersion(options.protocol);

  const bool tcpStream = options.transport == kTcp;
  const std::uint32_t transportMode = options.transport == kPrefixed ? kPrefixedMode : 0;
  if (!session.InitNetwork(options.address.c_str(), options.port, options.localPort,
                           tcpStream ? 1 : 0, transportMode, 0)) {
    *error = "InitNetwork failed: the receive buffers or the frame slots could not be prepared";
    return false;
  }
  const bool requested = session.RemoteMediaRequery(
      options.request.data(), static_cast<std::uint32_t>(options.request.size()), options.value);
  const std::string server = options.address + ":" + std::to_string(options.port);
  if (beforeStart) beforeStart(session);
  // Over TCP an unreachable server makes both calls fail: the connection never opened, so the
  // request cannot be sent and there is no receive job to start. Start's failure says that best.
  if (!session.Start()) {
    if (options.transport == kUdp) {
      // No connection to refuse: the one thing Start can fail at is the local socket.
      if (options.localPort != 0 &&
          LocalUdpPortInUse(static_cast<std::uint16_t>(options.localPort))) {
        *error = "Start failed: local UDP port " + std::to_string(options.localPort) +
                 " is in use by another program (choose another --local-port, or 0)";
      } else {
        *error = "Start failed: the local UDP socket for " + server + " could not be opened";
      }
      return false;
    }
    *error = "Start failed: could not connect to " + server + " over " + options.transport +
             " (nobody serves that port, or the connection was refused)";
    return false;
  }
  if (!requested) {
    *error = "RemoteMediaRequery failed: the media request could not be sent to " + server;
    return false;
  }
  return true;
}

}  // namespace kavrel::cli
