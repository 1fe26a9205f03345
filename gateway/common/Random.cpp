// gateway/common/Random.cpp - see Random.h.
#include "common/Random.h"

#include <sys/random.h>

#include <vector>

namespace kavrel::gateway {

void FillRandom(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(data + filled, size - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
}

std::string RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  FillRandom(random.data(), random.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes);
  for (const std::uint8_t b : random) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

}  // namespace kavrel::gateway
