// transport/NetworkArguments.h - the checks of the server address and the ports a caller gives
// before a connection is made.
//
// Pure functions over the caller's values; any thread.
#pragma once

#include <cstdint>

namespace kavrel {

inline constexpr std::uint32_t kHighestPort = 65535;

// True for exactly four decimal numbers of 0 to 255 joined by single dots ("192.168.0.10"):
// no sign, space, leading zero (which some parsers read as octal), host name or IPv6 form.
// Reads the text only up to the first character that does not fit, never more than 16 bytes.
bool IsDottedIpv4(const char* text);

// The server's port: 1 to 65535.
inline bool IsRemotePort(std::uint32_t port) { return port >= 1 && port <= kHighestPort; }
// The local port a UDP socket binds: 0 (the system picks one) to 65535.
inline bool IsLocalPort(std::uint32_t port) { return port <= kHighestPort; }

}  // namespace kavrel
