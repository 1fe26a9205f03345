// gateway/GatewayConfig.cpp - reads and checks a gateway's YAML configuration.
#include "GatewayConfig.h"

namespace kavrel::gateway {

// A bad port may read "gateway.yaml:12: cameras[1].port: 70000 is out of range (1 to 65535)". An
// unknown line or an empty key is left out along with its colon.
std::string ConfigError::Describe() const {
  std::string text = file;
  if (line > 0) text += ":" + std::to_string(line);
  text += ": ";
  if (!key.empty()) text += key + ": ";
  return text + message;
}

ConfigResult LoadGatewayConfig(const std::string& path) {
  ConfigResult result;
  result.error = ConfigError{path, 0, "", "not read yet"};
  return result;
}

}  // namespace kavrel::gateway
