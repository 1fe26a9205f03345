// gateway/main.cpp - kavrel-gateway: every NSS camera of a configuration as RTSP, recorded and
// reported over HTTP.
#include <cstdio>

#include "GatewayConfig.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavrel-gateway CONFIG\n");
    return 2;
  }
  const auto loaded = kavrel::gateway::LoadGatewayConfig(argv[1]);
  if (!loaded.config) {
    std::fprintf(stderr, "%s\n", loaded.error->Describe().c_str());
    return 1;
  }
  return 0;
}
