// gateway/core/CameraSet.h - the running cameras: started, stopped and rebuilt from a
// configuration, and reported to the HTTP side (GatewayControl).
//
// Apply takes a whole camera list (the first configuration or a reload): cameras that are new
// are started and mounted (CameraMounts), those no longer there are unmounted and stopped, those
// whose configuration differs (CameraConfig::operator==) are rebuilt, the rest run on untouched.
// Apply and StopAll are called from the main loop's thread; the GatewayControl calls from any
// thread.
//
// Recording: a camera records while its recorder, made by the RecorderFactory, is one of its
// feed's subscribers. SetRecording(on) makes one and subscribes it; SetRecording(off)
// unsubscribes and drops it (the recorder closes its segment in its destructor). Without a
// factory recording is not available. Snapshots: the latest key frame, as it is for a JPEG
// stream, else through the SnapshotEncoder; without one, not available.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Camera.h"
#include "core/CameraMounts.h"
#include "core/GatewayControl.h"
#include "platform/Mutex.h"

namespace kavrel::gateway {

// Makes the recorder of a camera (the SegmentRecorder of recording/).
// Null, with the reason logged, when it cannot record.
using RecorderFactory = std::function<std::shared_ptr<Recorder>(const std::string& camera,
                                                                const RecordingSettings& settings)>;

// Turns a key frame sample (H.264 or H.265 access unit with its caps) into a JPEG.
using SnapshotEncoder =
    std::function<bool(GstSample* keyFrame, std::vector<std::uint8_t>* jpeg, std::string* error)>;

class CameraSet : public GatewayControl {
 public:
  // mounts serves the cameras at places of their own (the RTSP server; it outlives the set).
  explicit CameraSet(CameraMounts* mounts);
  ~CameraSet() override;  // StopAll

  // Before the first Apply.
  void SetRecorderFactory(RecorderFactory factory);
  void SetSnapshotEncoder(SnapshotEncoder encoder);

  struct Changes {
    int added = 0, removed = 0, rebuilt = 0, unchanged = 0;
  };
  Changes Apply(const std::vector<CameraConfig>& cameras);
  // Every camera unmounted and stopped (pipelines to NULL, threads joined).
  void StopAll();

  std::vector<CameraStatus> Cameras() override;
  bool Camera(std::string_view name, CameraStatus* status) override;
  ControlResult SetRecording(std::string_view name, bool on, std::string* error) override;
  ControlResult Snapshot(std::string_view name, std::vector<std::uint8_t>* jpeg,
                         std::string* error) override;
  ControlResult AddViewer(std::string_view name, std::shared_ptr<WebViewer> viewer) override;
  void RemoveViewer(const WebViewer* viewer) override;

 private:
  struct Entry {
    std::shared_ptr<gateway::Camera> camera;
    std::shared_ptr<Recorder> recorder;  // null while not recording (under mutex_)
    // The figures of the recorders this camera had before the current one (under mutex_).
    std::uint64_t bytesRecordedBefore = 0;
    std::uint64_t segmentsBefore = 0;
    // The browser viewers that hear the camera now, and the bytes of those gone (under mutex_).
    std::vector<std::shared_ptr<WebViewer>> webViewers;
    std::uint64_t webBytesBefore = 0;
  };
  // Hands the camera's frames or its sessions to the recorder, or takes them back. restart: a
  // running session is restarted when its .avo record is to begin or end.
  static void Attach(Entry& entry, const std::shared_ptr<Recorder>& recorder, bool restart);
  static void Detach(Entry& entry, const std::shared_ptr<Recorder>& recorder, bool restart);
  std::shared_ptr<Entry> Find(std::string_view name);
  CameraStatus StatusOf(const Entry& entry);
  std::shared_ptr<Entry> StartCamera(const CameraConfig& config);
  void StopCamera(const std::shared_ptr<Entry>& entry);

  CameraMounts* const mounts_;
  RecorderFactory recorderFactory_;  // set before the first Apply, then only read
  SnapshotEncoder snapshotEncoder_;  // likewise

  platform::Mutex mutex_;
  // In the configuration's order.
  std::vector<std::shared_ptr<Entry>> entries_ KAVREL_GUARDED_BY(mutex_);
  // Serialises SetRecording with itself (the recorder of an entry is under mutex_).
  platform::Mutex recordingMutex_;
};

}  // namespace kavrel::gateway
