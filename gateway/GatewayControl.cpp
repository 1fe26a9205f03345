// gateway/GatewayControl.cpp - the names of the camera states, as the API and the metrics show
// them.
#include "GatewayControl.h"

namespace kavrel::gateway {

const char* CameraStateName(CameraState state) {
  switch (state) {
    case CameraState::kConnecting:
      return "connecting";
    case CameraState::kStreaming:
      return "streaming";
    case CameraState::kRetrying:
      return "retrying";
    case CameraState::kStopped:
      return "stopped";
  }
  return "stopped";
}

}  // namespace kavrel::gateway
