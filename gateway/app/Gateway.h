// gateway/app/Gateway.h - the running gateway: the core's cameras, every server, the API and the
// page, built from a configuration, started whole or not at all, reloaded and stopped.
//
// Start binds every listener (RTSP, then HTTP) before any camera starts: a port that cannot be
// bound ends Start with the reason, and whatever it had started is stopped again, so that the
// caller can exit at once instead of running half a service. Reload applies a configuration
// file anew (SIGHUP): a faulty one is refused whole and the running cameras stay.
//
// Threads: construct, Start, Reload, Stop and destroy on the main thread, whose thread-default
// main context runs the HTTP side (the caller runs its GMainLoop between Start and Stop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "conf/GatewayConfig.h"

namespace kavrel::gateway {

class Gateway {
 public:
  // version: shown by the metrics (kavrel_gateway_info).
  Gateway(std::string configPath, GatewayConfig config, std::string version);
  ~Gateway();  // Stop
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // False with *error when a listener cannot be bound or the configuration cannot be served
  // (no users on an address other than loopback); nothing is left running then.
  bool Start(std::string* error);
  // The "started" line: the ports actually bound, the listen address, the cameras, the pid.
  nlohmann::json Started() const;
  // Reads the configuration file again and applies its cameras; a faulty file is refused.
  void Reload();
  // Ends every reader, every server and every camera. Idempotent.
  void Stop();

 private:
  struct Parts;  // everything Start builds, in the order it is torn down

  const std::string configPath_;
  GatewayConfig config_;
  const std::string version_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kavrel::gateway
