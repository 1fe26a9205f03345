// The checks of the caller's server address and ports, made before anything is opened.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "transport/NetworkArguments.h"

namespace kavrel {
namespace {

TEST(NetworkArguments, OnlyFourDecimalGroupsOfZeroTo255AreAnAddress) {
  struct Case {
    const char* text;
    bool address;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},       {"0.0.0.0", true},      {"255.255.255.255", true},
      {"192.168.100.200", true}, {"10.0.10.1", true},    {"", false},
      {"999.1.1.1", false},      {"256.0.0.1", false},   {"1.2.3.256", false},
      {"localhost", false},      {"::1", false},         {"127.0.0.1 ", false},
      {" 127.0.0.1", false},     {"127.0.0.1\n", false}, {"1.2.3", false},
      {"1.2.3.4.5", false},      {"1..2.3", false},      {"1.2.3.", false},
      {".1.2.3", false},         {"01.2.3.4", false},    {"1.2.3.04", false},
      {"1.2.3.0004", false},     {"+1.2.3.4", false},    {"-1.2.3.4", false},
      {"0x7f.0.0.1", false},     {"127.1", false},       {"1.2.3.4:80", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsDottedIpv4(c.text), c.address) << '"' << c.text << '"';
  }
  EXPECT_FALSE(IsDottedIpv4(nullptr));
}

// A text with no zero anywhere is read no further than the first character that cannot belong
// to an address: blocks of exactly their bytes, so the address sanitizer catches any read past.
TEST(NetworkArguments, AnUnterminatedTextIsReadOnlyAsFarAsItCouldBeAnAddress) {
  for (const std::string bytes : {"1.2.3.4X", "1234", "1.2.3.4.", "x"}) {
    auto block = std::make_unique<char[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    EXPECT_FALSE(IsDottedIpv4(block.get())) << bytes;
  }
}

TEST(NetworkArguments, PortsInAndOutOfRange) {
  struct Case {
    std::uint32_t port;
    bool remote;
    bool local;
  };
  const Case kCases[] = {
      {0, false, true},
      {1, true, true},
      {80, true, true},
      {65535, true, true},
      {65536, false, false},
      {70000, false, false},
      {0xFFFFFFFFu, false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsRemotePort(c.port), c.remote) << c.port;
    EXPECT_EQ(IsLocalPort(c.port), c.local) << c.port;
  }
}

}  // namespace
}  // namespace kavrel
