// gateway/common/Log.cpp - see Log.h.
#include "common/Log.h"

#include <cstdio>

namespace kavrel::gateway {

void LogLine(const std::string& text) {
  const std::string line = "kavrel-gateway: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kavrel::gateway
