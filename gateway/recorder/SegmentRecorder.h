// gateway/recorder/SegmentRecorder.h - records one camera's frames into MP4 segments of a few
// seconds or minutes each, and keeps the camera's folder within its retention limits.
//
// A FrameSubscriber of the camera's feed. While recording, each access unit goes into a
// pipeline of the recorder's own:
//
//   appsrc ! h264parse | h265parse | jpegparse ! splitmuxsink (mp4mux | qtmux,
//                                                              fragment-duration=1000)
//
// splitmuxsink starts a new file at the key frame that would take the current one past
// segmentSeconds (a segment is longer only when one group of pictures is), named by
// NextSegmentPath (FOLDER/CAMERA/CAMERA-YYYYMMDD-HHMMSS.mp4, UTC). The muxer writes fragments of a
// second: a segment whose writer died (a crash, a power cut) still plays up to its last whole
// fragment. MJPEG is recorded the same way (every JPEG is a key frame), but with qtmux into
// CAMERA-YYYYMMDD-HHMMSS.mov: mp4mux takes no JPEG.
//
// One such pipeline is one "run": it is fed one stream with one set of caps and timestamps
// from 0. A session restart, a change of caps (codec, picture size) or a timestamp going back
// (or jumping ahead by more than kMaxTimestampJump) ends the run: its segment is finished
// (end-of-stream through splitmuxsink) and the next key frame opens a new run and a new
// segment. Frames before the first key frame of a run are dropped, so that every segment opens
// with a key frame. Buffer times are the camera's (kavrelsrc's PTS), moved to start at 0 for
// each run; a buffer without a PTS is stamped with its arrival time.
//
// Threads. OnFrame and OnSessionRestart come on the camera's streaming thread and never block:
// they take the recorder's lock only to hand a buffer to appsrc (a queue) or to a small list.
// Building, finishing and tearing down pipelines, watching their buses for errors, and the
// retention sweep run on the recorder's worker thread, which Start starts and Stop joins.
// splitmuxsink names each segment on its own streaming thread. Start, Stop and the getters
// may be called from any thread.
//
// Back-pressure. appsrc holds at most queueBytes; a frame that does not fit (a slow disk) is
// dropped and counted, and recording picks up again at the next key frame, so that no segment
// holds a frame whose reference was dropped. Frames that arrive while the worker builds a new
// run wait in a list bounded the same way.
//
// Format avo. The recorder then builds no pipeline (kavrelsrc writes the .avo records); Start
// and Stop only run the worker's retention sweep, and BeginAvoSegment names each session's
// record (see SegmentFiles.h). Stopping the recorder does not stop kavrelsrc's record.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conf/GatewayConfig.h"
#include "core/FrameFeed.h"
#include "platform/Mutex.h"

namespace kavrel::gateway {

class SegmentRecorder : public Recorder {
 public:
  // Bound of appsrc's queue (and of the frames waiting for a new run).
  static constexpr std::size_t kDefaultQueueBytes = 8u << 20;
  // mp4mux fragment length: what a segment cut short loses at most.
  static constexpr unsigned kFragmentMs = 1000;
  // A longer step between two frames' timestamps is a break in the stream, as is a step back.
  static constexpr GstClockTime kMaxTimestampJump = 10 * GST_SECOND;
  // The longest Stop waits for one run's end-of-stream to reach the file.
  static constexpr GstClockTime kFinishTimeout = 5 * GST_SECOND;
  // How often the worker sweeps the folder besides at each new segment.
  static constexpr int kSweepPeriodSeconds = 60;

  SegmentRecorder(std::string cameraName, RecordingSettings settings,
                  std::size_t queueBytes = kDefaultQueueBytes);
  ~SegmentRecorder() override;  // Stop()
  SegmentRecorder(const SegmentRecorder&) = delete;
  SegmentRecorder& operator=(const SegmentRecorder&) = delete;

  // Starts recording at the next key frame: creates the camera's folder and the worker. True
  // when recording (also when it already was); false with *error when the folder cannot be made
  // or an element the format needs is missing.
  bool Start(std::string* error = nullptr);
  // Finishes the segment being written (end-of-stream through splitmuxsink, at most
  // kFinishTimeout per run), tears the pipelines down and joins the worker. Frames handed over
  // before the call still reach the segment. Returns when everything is closed; nothing is left
  // running. Idempotent; Start may follow.
  void Stop() override;
  bool Recording() const { return recording_.load(); }

  // FrameSubscriber: the camera's streaming thread.
  void OnFrame(GstSample* sample) override;
  void OnSessionRestart() override;

  // Format avo: the path for the .avo of a session starting now (kavrelsrc's record-location),
  // counted as a segment and kept out of the sweep while it is the latest. Empty when the
  // folder cannot be made. Any thread.
  std::string BeginAvoSegment() override;
  bool RecordsSessions() const override { return settings_.format == RecordFormat::kAvo; }

  // Bytes handed to the segment files (mp4; for avo, the sizes of the records begun, as of the
  // worker's last look).
  std::uint64_t bytesRecorded() const override { return bytesRecorded_.load(); }
  // Segments started since construction.
  std::uint64_t segments() const override { return segments_.load(); }
  // Frames pushed into a run, and frames dropped because a queue was full (not counting the
  // delta frames skipped while waiting for a key frame).
  std::uint64_t framesRecorded() const { return framesRecorded_.load(); }
  std::uint64_t framesDropped() const { return framesDropped_.load(); }
  // The segment being written, or empty.
  std::string CurrentSegment() const;
  // The last pipeline fault (a missing parser for the caps, a write error), or empty.
  std::string LastError() const;

 private:
  struct Run;

  // Worker thread.
  void WorkerLoop();
  // Makes the run's pipeline and hands it the frames that waited; false (and the run stays
  // without one) when it cannot be built.
  bool BuildRun(const std::shared_ptr<Run>& run);
  GstElement* MakePipeline(Run& run, std::string* error);
  void FinishRun(const std::shared_ptr<Run>& run);
  bool RunFailed(Run& run, std::string* error);
  void Sweep();

  // Under mutex_.
  void RetireRun() KAVREL_REQUIRES(mutex_);
  // Into appsrc, or into the run's waiting list while it has no pipeline yet.
  void Push(Run& run, GstBuffer* buffer, GstClockTime time) KAVREL_REQUIRES(mutex_);
  void PushToAppsrc(Run& run, GstBuffer* buffer, GstClockTime time) KAVREL_REQUIRES(mutex_);
  void SetError(std::string error) KAVREL_REQUIRES(mutex_);

  // splitmuxsink's format-location-full, on its streaming thread.
  static gchar* OnFormatLocation(GstElement* splitmux, guint fragment, GstSample* first,
                                 gpointer self);
  static GstPadProbeReturn OnSinkData(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  const std::string camera_;
  const RecordingSettings settings_;
  const std::size_t queueBytes_;

  // Serialises Start and Stop (taken before mutex_, never on the streaming thread).
  platform::Mutex controlMutex_;
  std::thread worker_ KAVREL_GUARDED_BY(controlMutex_);

  mutable platform::Mutex mutex_;
  std::condition_variable_any wake_;  // the worker waits on it with mutex_
  bool stopWorker_ KAVREL_GUARDED_BY(mutex_) = false;
  // The run frames go to, or none (before the first key frame of a stream). A new run has no
  // pipeline until the worker has built one; frames wait in it meanwhile.
  std::shared_ptr<Run> run_ KAVREL_GUARDED_BY(mutex_);
  // Runs to finish, oldest first.
  std::vector<std::shared_ptr<Run>> retiring_ KAVREL_GUARDED_BY(mutex_);
  // Drop frames until a key frame.
  bool needKeyFrame_ KAVREL_GUARDED_BY(mutex_) = true;
  // The time of the last frame taken, to see breaks.
  GstClockTime lastTime_ KAVREL_GUARDED_BY(mutex_) = GST_CLOCK_TIME_NONE;
  // No new run before this (monotonic µs) after a build failed.
  std::int64_t retryBuildAfter_ KAVREL_GUARDED_BY(mutex_) = 0;
  bool sweepWanted_ KAVREL_GUARDED_BY(mutex_) = false;
  std::string currentPath_ KAVREL_GUARDED_BY(mutex_);
  std::string lastError_ KAVREL_GUARDED_BY(mutex_);
  // Format avo: the bytes of the records begun before the current one.
  std::uint64_t avoBytesBefore_ KAVREL_GUARDED_BY(mutex_) = 0;

  std::atomic<bool> recording_{false};  // written under mutex_, read anywhere
  std::atomic<std::uint64_t> bytesRecorded_{0};
  std::atomic<std::uint64_t> segments_{0};
  std::atomic<std::uint64_t> framesRecorded_{0};
  std::atomic<std::uint64_t> framesDropped_{0};
};

}  // namespace kavrel::gateway
