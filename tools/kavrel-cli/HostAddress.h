// tools/kavrel-cli/HostAddress.h - the tools' side of the network: host names resolved to the
// dotted IPv4 quad the library takes, and a look at a local port the library could not use.
//
// Main thread only. Nothing here keeps a socket open past the call.
#pragma once

#include <cstdint>
#include <string>

namespace kavrel::cli {

// The dotted IPv4 quad of host: a quad is taken as it is, anything else is looked up
// (getaddrinfo, IPv4 only; "localhost" and the names of /etc/hosts and DNS). False with *error
// saying why when there is no IPv4 address for it.
bool ResolveIpv4(const std::string& host, std::string* dotted, std::string* error);

// True when another socket holds the local UDP port (binding it fails with "address in use").
bool LocalUdpPortInUse(std::uint16_t port);

}  // namespace kavrel::cli
