// tools/kavrel-cli/SessionSetup.h - builds and starts one session in the library's calling
// order, saying in words which call failed.
#pragma once

#include <cstdint>
#include <string>

#include "kavrel/Kavrel.h"

namespace kavrel::cli {

// How to reach the media server, as given on the command line.
struct ConnectOptions {
  std::string address;          // dotted IPv4
  std::uint16_t port = 0;       // the server's port
  std::string transport;        // "udp", "rp" (length-prefixed TCP) or "tcp" (byte stream)
  std::uint32_t localPort = 0;  // the local UDP port; 0 lets the system pick
  std::string request = "live";
  std::uint32_t value = 0;
  std::int32_t protocol = 259;
};

// Splits "ADDR:PORT" into a dotted IPv4 address and a port of 1 to 65535. False with *error
// set when the text is not of that form.
bool ParseServer(const std::string& text, std::string* address, std::uint16_t* port,
                 std::string* error);

// InitModel, SetCallBack (when a callback is given), SetNssProtocolVersion, InitNetwork,
// RemoteMediaRequery and Start. False with *error naming the call that failed and why.
bool OpenSession(Kavrel& session, const ConnectOptions& options, bool usePlayer,
                 KavrelDecodeCallback callback, void* user, std::string* error);

}  // namespace kavrel::cli
