// tools/kavrel-cli/SessionSetup.h - builds and starts one session in the library's calling
// order, saying in words which call failed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kavrel/Kavrel.h"

namespace kavrel::cli {

// The transports' names, in every message and in the summary; kPrefixedAlias is taken for
// kPrefixed on the command line.
inline constexpr char kUdp[] = "udp";
inline constexpr char kTcp[] = "tcp";
inline constexpr char kPrefixed[] = "prefixed";
inline constexpr char kPrefixedAlias[] = "rp";

// The transport's own name for one given on the command line (the alias becomes kPrefixed);
// an unknown name comes back as it is.
std::string CanonicalTransport(const std::string& name);

// How to reach the media server, as given on the command line.
struct ConnectOptions {
  std::string address;          // dotted IPv4 (a host name is resolved by ParseServer)
  std::uint16_t port = 0;       // the server's port
  std::string transport;        // kUdp, kTcp (byte stream) or kPrefixed (length-prefixed TCP)
  std::uint32_t localPort = 0;  // the local UDP port; 0 lets the system pick
  std::string request = "live";
  std::uint32_t value = 0;
  std::int32_t protocol = 259;
};

// Splits "HOST:PORT" into a dotted IPv4 address and a port of 1 to 65535; a host name is
// resolved (IPv4). False with *error set when the text is not of that form or the name has no
// IPv4 address.
bool ParseServer(const std::string& text, std::string* address, std::uint16_t* port,
                 std::string* error);

// InitModel, SetCallBack (when a callback is given), SetDeliveryOnReceiveThread,
// SetNssProtocolVersion, InitNetwork, RemoteMediaRequery and Start. deliverOnReceiveThread: the
// consumers never block (see SetDeliveryOnReceiveThread). beforeStart, when given, runs between
// RemoteMediaRequery and Start, when the session can take its callbacks and no frame has come
// yet. False with *error naming the call that failed and why.
bool OpenSession(Kavrel& session, const ConnectOptions& options, bool usePlayer,
                 KavrelDecodeCallback callback, void* user, bool deliverOnReceiveThread,
                 std::string* error, const std::function<void(Kavrel&)>& beforeStart = nullptr);

}  // namespace kavrel::cli
