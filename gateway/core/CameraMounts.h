// gateway/core/CameraMounts.h - a server that serves every camera at a place of its own (the
// RTSP server's mounts, rtsp://HOST:PORT/NAME), as the core sees it.
//
// The camera set tells it when a camera starts and stops, and asks it for the camera's URL and
// its readers' figures; the server's readers join the camera's feed themselves
// (Camera::Subscribe). All calls may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Camera.h"

namespace kavrel::gateway {

class CameraMounts {
 public:
  virtual ~CameraMounts() = default;

  // Where viewers find the camera of that name.
  virtual std::string UrlOf(const std::string& camera) const = 0;
  // Serves camera from now on.
  virtual void Mount(const std::shared_ptr<Camera>& camera) = 0;
  // Stops serving the camera of that name and closes its viewers' connections.
  virtual void Unmount(const std::string& camera) = 0;

  struct Counts {
    std::uint64_t viewers = 0;      // clients that play the camera now
    std::uint64_t bytesServed = 0;  // video bytes handed to them (a frame counts once a viewer)
  };
  virtual Counts CountsOf(const std::string& camera) = 0;
};

}  // namespace kavrel::gateway
