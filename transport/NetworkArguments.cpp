// transport/NetworkArguments.cpp - the dotted IPv4 check.
#include "transport/NetworkArguments.h"

namespace kavrel {

// Moves one pointer through the text, group by group, and fails at the first character out of
// place.
bool IsDottedIpv4(const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;  // a leading zero
    std::uint32_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // A fourth digit is refused before it is added, so value stays within 999 and cannot
      // overflow.
      if (++digits > 3) return false;
      value = value * 10 + static_cast<std::uint32_t>(*p - '0');
      ++p;
    }
    if (value > 255) return false;
  }
  // "1.2.3.4.5" fails here, at its fourth dot.
  return *p == '\0';
}

}  // namespace kavrel
