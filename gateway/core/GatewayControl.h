// gateway/core/GatewayControl.h - what the HTTP side asks of the running cameras.
//
// The camera set implements it; the HTTP service (API, metrics, the web page) holds only this
// interface. Every call may come from the HTTP thread while cameras stream, reconnect or are
// rebuilt by a reload: implementations copy what they report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::gateway {

class WebViewer;

enum class CameraState { kConnecting, kStreaming, kRetrying, kStopped };

// "connecting", "streaming", "retrying", "stopped"
const char* CameraStateName(CameraState state);

struct CameraStatus {
  std::string name;
  CameraState state = CameraState::kStopped;
  std::string reason;   // why the last stream ended (when retrying), else empty
  std::string rtspUrl;  // rtsp://HOST:PORT/NAME
  std::string codec;    // "h264", "h265", "mjpeg" or "" before the first frame
  std::uint32_t width = 0, height = 0;
  double framesPerSecond = 0;  // over the last few seconds
  double bitsPerSecond = 0;
  std::uint64_t reconnects = 0;   // sessions built anew after the first
  std::uint64_t viewers = 0;      // RTSP clients and browser viewers now watching
  std::uint64_t bytesServed = 0;  // bytes of video handed to viewers
  bool recording = false;
  std::uint64_t bytesRecorded = 0;
  std::uint64_t segments = 0;  // segments finished or started since the gateway started
  // The library's statistics for the current session (GetStreamStats through kavrelsrc's
  // stream-stats), then the element's own counters, as name and value, in a fixed order.
  std::vector<std::pair<std::string, std::uint64_t>> streamStats;
};

// Frames the library could not deliver whole, from a camera's stream statistics: the sum of
// every counter of a frame or a packet that did not make it (lost, dropped, evicted, broken).
// The API's "loss", the metrics' kavrel_camera_frames_lost_total and the page all read this.
std::uint64_t FramesLost(const std::vector<std::pair<std::string, std::uint64_t>>& streamStats);

enum class ControlResult { kOk, kNoSuchCamera, kNotAvailable, kFailed };

class GatewayControl {
 public:
  virtual ~GatewayControl() = default;
  virtual std::vector<CameraStatus> Cameras() = 0;
  // false when no camera has that name
  virtual bool Camera(std::string_view name, CameraStatus* status) = 0;
  virtual ControlResult SetRecording(std::string_view name, bool on, std::string* error) = 0;
  // A JPEG of the latest key frame. kNotAvailable before the first key frame.
  virtual ControlResult Snapshot(std::string_view name, std::vector<std::uint8_t>* jpeg,
                                 std::string* error) = 0;
  // A browser's viewer joins the camera's feed: it hears the frames that follow (on the feed's
  // thread, maybe before this returns) and counts among the camera's viewers. kNoSuchCamera
  // when no camera has that name.
  virtual ControlResult AddViewer(std::string_view name, std::shared_ptr<WebViewer> viewer) = 0;
  // The viewer hears nothing more once this returns (but one frame already being handed over;
  // never call it from the viewer's own OnFrame). Its bytes stay in the camera's bytes_served.
  // A viewer of a camera that is gone or rebuilt is let go as well. Idempotent.
  virtual void RemoveViewer(const WebViewer* viewer) = 0;
};

}  // namespace kavrel::gateway
