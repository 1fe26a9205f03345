// gateway/core/CameraSet.cpp - see CameraSet.h.
#include "core/CameraSet.h"

#include <algorithm>

#include "common/Log.h"

namespace kavrel::gateway {

namespace {
using platform::MutexLock;
}  // namespace

CameraSet::CameraSet(CameraMounts* mounts) : mounts_(mounts) {}

CameraSet::~CameraSet() { StopAll(); }

void CameraSet::SetRecorderFactory(RecorderFactory factory) {
  recorderFactory_ = std::move(factory);
}

void CameraSet::SetSnapshotEncoder(SnapshotEncoder encoder) {
  snapshotEncoder_ = std::move(encoder);
}

void CameraSet::Attach(Entry& entry, const std::shared_ptr<Recorder>& recorder, bool restart) {
  if (!recorder->RecordsSessions()) {
    entry.camera->Subscribe(recorder);
    return;
  }
  std::weak_ptr<Recorder> weak = recorder;
  entry.camera->SetRecordLocationSource([weak]() -> std::string {
    const auto r = weak.lock();
    return r ? r->BeginAvoSegment() : std::string();
  });
  if (restart) entry.camera->RestartSession("recording on: a new .avo record");
}

void CameraSet::Detach(Entry& entry, const std::shared_ptr<Recorder>& recorder, bool restart) {
  if (!recorder->RecordsSessions()) {
    entry.camera->Unsubscribe(recorder.get());
    return;
  }
  entry.camera->SetRecordLocationSource(nullptr);
  if (restart) entry.camera->RestartSession("recording off: the .avo record ends");
}

std::shared_ptr<CameraSet::Entry> CameraSet::StartCamera(const CameraConfig& config) {
  auto entry = std::make_shared<Entry>();
  entry->camera = std::make_shared<gateway::Camera>(config, mounts_->UrlOf(config.name));
  mounts_->Mount(entry->camera);
  // Before the first session, so that an .avo record begins with it.
  if (config.record) {
    if (recorderFactory_) {
      auto recorder = recorderFactory_(config.name, config.recording);
      if (recorder) {
        Attach(*entry, recorder, false);
        MutexLock lock(mutex_);
        entry->recorder = std::move(recorder);
      }
    } else {
      LogLine("camera " + config.name + ": record is set, but this gateway has no recorder");
    }
  }
  entry->camera->Start();
  return entry;
}

void CameraSet::StopCamera(const std::shared_ptr<Entry>& entry) {
  mounts_->Unmount(entry->camera->name());
  entry->camera->Stop();
  std::shared_ptr<Recorder> recorder;
  {
    MutexLock lock(mutex_);
    recorder = std::move(entry->recorder);
  }
  if (recorder) {
    Detach(*entry, recorder, false);
    recorder->Stop();
  }
}

CameraSet::Changes CameraSet::Apply(const std::vector<CameraConfig>& cameras) {
  Changes changes;
  std::vector<std::shared_ptr<Entry>> old;
  {
    MutexLock lock(mutex_);
    old = entries_;
  }
  std::vector<std::shared_ptr<Entry>> next;
  std::vector<std::shared_ptr<Entry>> stop;
  for (const auto& entry : old) {
    const auto same = std::find_if(cameras.begin(), cameras.end(), [&](const CameraConfig& c) {
      return c == entry->camera->config();
    });
    if (same == cameras.end()) stop.push_back(entry);
  }
  // The cameras that go (removed, or about to be rebuilt) stop first: a rebuilt camera's new
  // mount takes the same path.
  for (const auto& entry : stop) {
    const bool stays = std::any_of(cameras.begin(), cameras.end(), [&](const CameraConfig& c) {
      return c.name == entry->camera->name();
    });
    if (stays) {
      ++changes.rebuilt;
    } else {
      ++changes.removed;
      LogLine("camera " + entry->camera->name() + ": removed");
    }
    StopCamera(entry);
  }
  for (const CameraConfig& config : cameras) {
    const auto kept = std::find_if(old.begin(), old.end(), [&](const auto& entry) {
      return entry->camera->config() == config;
    });
    if (kept != old.end()) {
      ++changes.unchanged;
      next.push_back(*kept);
      continue;
    }
    const bool existed = std::any_of(old.begin(), old.end(), [&](const auto& entry) {
      return entry->camera->name() == config.name;
    });
    if (!existed) ++changes.added;
    next.push_back(StartCamera(config));
  }
  MutexLock lock(mutex_);
  entries_ = std::move(next);
  return changes;
}

void CameraSet::StopAll() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(mutex_);
    entries.swap(entries_);
  }
  for (const auto& entry : entries) StopCamera(entry);
}

std::shared_ptr<CameraSet::Entry> CameraSet::Find(std::string_view name) {
  MutexLock lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry->camera->name() == name) return entry;
  }
  return nullptr;
}

CameraStatus CameraSet::StatusOf(const Entry& entry) {
  CameraStatus status = entry.camera->Status();
  const CameraMounts::Counts counts = mounts_->CountsOf(entry.camera->name());
  MutexLock lock(mutex_);
  status.viewers = counts.viewers + entry.webViewers.size();
  status.bytesServed = counts.bytesServed + entry.webBytesBefore;
  for (const auto& viewer : entry.webViewers) status.bytesServed += viewer->bytesSent();
  status.recording = entry.recorder != nullptr;
  status.bytesRecorded = entry.bytesRecordedBefore;
  status.segments = entry.segmentsBefore;
  if (entry.recorder) {
    status.bytesRecorded += entry.recorder->bytesRecorded();
    status.segments += entry.recorder->segments();
  }
  return status;
}

std::vector<CameraStatus> CameraSet::Cameras() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(mutex_);
    entries = entries_;
  }
  std::vector<CameraStatus> statuses;
  statuses.reserve(entries.size());
  for (const auto& entry : entries) statuses.push_back(StatusOf(*entry));
  return statuses;
}

bool CameraSet::Camera(std::string_view name, CameraStatus* status) {
  const auto entry = Find(name);
  if (!entry) return false;
  *status = StatusOf(*entry);
  return true;
}

ControlResult CameraSet::AddViewer(std::string_view name, std::shared_ptr<WebViewer> viewer) {
  const auto entry = Find(name);
  if (!entry) return ControlResult::kNoSuchCamera;
  {
    MutexLock lock(mutex_);
    entry->webViewers.push_back(viewer);
  }
  entry->camera->Subscribe(std::move(viewer));
  return ControlResult::kOk;
}

void CameraSet::RemoveViewer(const WebViewer* viewer) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(mutex_);
    entries = entries_;
  }
  for (const auto& entry : entries) {
    std::shared_ptr<WebViewer> found;
    {
      MutexLock lock(mutex_);
      auto it = std::find_if(entry->webViewers.begin(), entry->webViewers.end(),
                             [&](const auto& v) { return v.get() == viewer; });
      if (it == entry->webViewers.end()) continue;
      found = *it;
      entry->webViewers.erase(it);
    }
    entry->camera->Unsubscribe(viewer);
    // Counted once it hears nothing more (but a frame already being handed over).
    MutexLock lock(mutex_);
    entry->webBytesBefore += found->bytesSent();
    return;
  }
}

ControlResult CameraSet::SetRecording(std::string_view name, bool on, std::string* error) {
  const auto entry = Find(name);
  if (!entry) {
    *error = "no camera named " + std::string(name);
    return ControlResult::kNoSuchCamera;
  }
  MutexLock serial(recordingMutex_);
  std::shared_ptr<Recorder> recorder;
  {
    MutexLock lock(mutex_);
    if ((entry->recorder != nullptr) == on) return ControlResult::kOk;
    recorder = entry->recorder;
  }
  if (!on) {
    Detach(*entry, recorder, true);
    // The frames handed over so far reach the last segment, which is counted, before the
    // figures are taken.
    recorder->Stop();
    MutexLock lock(mutex_);
    entry->bytesRecordedBefore += recorder->bytesRecorded();
    entry->segmentsBefore += recorder->segments();
    entry->recorder.reset();
    LogLine("camera " + entry->camera->name() + ": recording off");
    return ControlResult::kOk;
  }
  if (!recorderFactory_) {
    *error = "recording is not available in this gateway";
    return ControlResult::kNotAvailable;
  }
  const CameraConfig& config = entry->camera->config();
  if (config.recording.folder.empty()) {
    *error = "camera " + config.name + " has no recording folder (recording.folder)";
    return ControlResult::kFailed;
  }
  recorder = recorderFactory_(config.name, config.recording);
  if (!recorder) {
    *error = "the recorder of " + config.name + " could not start";
    return ControlResult::kFailed;
  }
  Attach(*entry, recorder, true);
  {
    MutexLock lock(mutex_);
    entry->recorder = std::move(recorder);
  }
  LogLine("camera " + config.name + ": recording on");
  return ControlResult::kOk;
}

ControlResult CameraSet::Snapshot(std::string_view name, std::vector<std::uint8_t>* jpeg,
                                  std::string* error) {
  const auto entry = Find(name);
  if (!entry) {
    *error = "no camera named " + std::string(name);
    return ControlResult::kNoSuchCamera;
  }
  GstSample* key = entry->camera->LatestKeyFrame();
  if (key == nullptr) {
    *error = "no key frame from " + std::string(name) + " yet";
    return ControlResult::kNotAvailable;
  }
  ControlResult result = ControlResult::kOk;
  GstCaps* caps = gst_sample_get_caps(key);
  const bool isJpeg =
      caps != nullptr && gst_structure_has_name(gst_caps_get_structure(caps, 0), "image/jpeg");
  if (isJpeg) {
    // A JPEG stream's key frame is the snapshot itself.
    GstBuffer* buffer = gst_sample_get_buffer(key);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      jpeg->assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    } else {
      *error = "the key frame cannot be read";
      result = ControlResult::kFailed;
    }
  } else if (snapshotEncoder_) {
    // The one call into the snapshot encoder (SnapshotEncoder.h): key frame in, JPEG out.
    if (!snapshotEncoder_(key, jpeg, error)) result = ControlResult::kFailed;
  } else {
    *error = "snapshots of H.264 and H.265 are not built yet";
    result = ControlResult::kNotAvailable;
  }
  gst_sample_unref(key);
  return result;
}

}  // namespace kavrel::gateway
