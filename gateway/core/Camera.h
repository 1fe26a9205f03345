// gateway/core/Camera.h - one configured camera: its NSS session, kept alive, and its frame feed.
//
// The camera runs a pipeline of its own,
//
//   kavrelsrc (the camera's settings, latency=0, live) ! parsebin ! appsink
//
// in which parsebin picks the parser for the codec kavrelsrc's caps name (h264parse and
// h265parse with config-interval=-1, so that every key frame carries its parameter sets, in
// byte-stream form with one access unit a buffer; JPEG pictures as they are). Each appsink
// sample goes to every subscriber of the feed (FrameFeed.h), on the appsink's streaming thread;
// the latest key frame is kept for snapshots.
//
// Without an audio coding (audio_coding none) kavrelsrc's audio pad, when the stream has audio,
// goes to a fakesink. With one, kavrelsrc is told the coding, rate and channels (its audio pad
// then has real caps), and both pads get a queue, since kavrelsrc pushes them from one thread:
//
//   kavrelsrc ! queue ! parsebin ! appsink           video: OnFrame, on the video queue's thread
//   kavrelsrc.audio ! queue ! appsink                audio: OnAudio, on the audio queue's thread
//
// The latest audio caps of the session are kept, so that an RTSP media knows the audio is there.
//
// A worker thread of the camera owns the pipeline: it builds it, watches its bus and the
// session's receive state, and when the stream ends by itself (the server closed or reset the
// connection, the stream could not be parsed, no frame for timeout_ms, any pipeline error) it
// tears the pipeline down and builds it anew after a backoff of 1 s that doubles up to 30 s,
// back to 1 s after a session that streamed for a minute. kavrelsrc's own reconnect stays off:
// the camera owns the backoff and the state. States: connecting (pipeline built, no frame yet),
// streaming (a frame came), retrying (waiting out the backoff; with the reason), stopped; each
// change is one log line with the camera's name.
//
// RTSP viewers, the recorder and the snapshot only ever see the feed: the session's pipeline
// runs whether anyone watches or not, and nothing downstream of the feed can stop it.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conf/GatewayConfig.h"
#include "core/FrameFeed.h"
#include "core/GatewayControl.h"
#include "platform/Mutex.h"

namespace kavrel::gateway {

// The backoff between two sessions of a camera.
constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
constexpr std::chrono::milliseconds kMostRetryDelay{30000};
// A session that streamed this long resets the backoff to its first step.
constexpr std::chrono::seconds kHealthySession{60};
// fps and bit rate are measured over this window.
constexpr std::chrono::seconds kRateWindow{5};

class Camera {
 public:
  // rtspUrl is reported in the status only.
  Camera(CameraConfig config, std::string rtspUrl);
  // Stops (see Stop).
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Starts the worker thread, which builds the first pipeline. Once.
  void Start();
  // Ends the worker: the pipeline goes to NULL and is freed, the thread is joined; the state is
  // stopped. Subscribers stay subscribed but hear nothing more. Idempotent; any thread but the
  // feed's own (a subscriber's OnFrame must not call it).
  void Stop();

  const CameraConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }

  // The feed. A subscriber added hears the frames that follow (from the streaming thread, maybe
  // before this returns); one removed hears nothing after Unsubscribe returns but one frame
  // already being handed to it. Any thread.
  void Subscribe(std::shared_ptr<FrameSubscriber> subscriber);
  void Unsubscribe(const FrameSubscriber* subscriber);

  // The stream's caps (codec and size) as the latest frame had them, a new reference, while the
  // camera streams; waits up to wait for it to stream. Null when it did not by then.
  GstCaps* WaitForCaps(std::chrono::milliseconds wait);
  // The latest key frame, a new reference; null before the first.
  GstSample* LatestKeyFrame();
  // The caps of this session's audio (a new reference), as its latest audio buffer had them;
  // waits up to wait for the first. Null when none came by then, when the camera has no audio
  // coding, or when it stops. Any thread but the feed's own.
  GstCaps* WaitForAudioCaps(std::chrono::milliseconds wait);

  // Where each session records its native .avo record (kavrelsrc's record-location): asked once
  // per session as its pipeline is built; an empty answer, or no source, records nothing. Any
  // thread; takes effect from the next session (RestartSession starts one).
  void SetRecordLocationSource(std::function<std::string()> next);
  // Ends the running session and builds the next one at once, without a backoff (a change that
  // only a new session takes, such as the .avo record). Any thread but the feed's own.
  void RestartSession(const std::string& reason);

  // A copy of everything the camera reports (viewers, bytes served and the recording fields
  // are the caller's to fill).
  CameraStatus Status();

 private:
  using Clock = std::chrono::steady_clock;
  struct Subscribers {
    std::vector<std::shared_ptr<FrameSubscriber>> list;
  };

  void Run();
  // One session: builds the pipeline, runs it until it ends; answers why it ended (empty when
  // stopped). *streamed is how long it streamed (from its first frame).
  // *restarted: it ended because RestartSession asked.
  std::string RunSession(Clock::duration* streamed, bool* restarted);
  GstElement* BuildPipeline(std::string* why);
  // Looks at the session between bus messages: the receive state, the silence, the rates and
  // the statistics. Answers a reason when the stream has ended.
  std::string Poll(GstElement* src);
  void SetState(CameraState state, const std::string& reason, const std::string& detail = "");
  // "to SERVER:PORT (TRANSPORT)", the connecting state's log detail.
  std::string ConnectingDetail() const;
  void OnSample(GstSample* sample);
  void OnAudioSample(GstSample* sample);
  // The pad-added of kavrelsrc (its streaming thread): links the audio pad to the audio appsink
  // (audio coding) or to a fakesink.
  void LinkAudioPad(GstElement* src, GstPad* pad);

  const CameraConfig config_;
  const std::string rtspUrl_;

  platform::Mutex mutex_;
  CameraState state_ KAVREL_GUARDED_BY(mutex_) = CameraState::kStopped;
  std::string reason_ KAVREL_GUARDED_BY(mutex_);
  std::string codec_ KAVREL_GUARDED_BY(mutex_);
  std::uint32_t width_ KAVREL_GUARDED_BY(mutex_) = 0;
  std::uint32_t height_ KAVREL_GUARDED_BY(mutex_) = 0;
  GstCaps* caps_ KAVREL_GUARDED_BY(mutex_) = nullptr;
  GstSample* keyFrame_ KAVREL_GUARDED_BY(mutex_) = nullptr;
  GstCaps* audioCaps_ KAVREL_GUARDED_BY(mutex_) = nullptr;  // this session's; null until audio
  std::vector<std::pair<std::string, std::uint64_t>> streamStats_ KAVREL_GUARDED_BY(mutex_);
  double fps_ KAVREL_GUARDED_BY(mutex_) = 0;
  double bps_ KAVREL_GUARDED_BY(mutex_) = 0;
  bool stopping_ KAVREL_GUARDED_BY(mutex_) = false;
  std::string restartReason_ KAVREL_GUARDED_BY(mutex_);  // set by RestartSession until taken
  std::function<std::string()> recordLocation_ KAVREL_GUARDED_BY(mutex_);
  bool started_ KAVREL_GUARDED_BY(mutex_) = false;
  // The bus of the running pipeline (a reference), so that Stop can wake the worker's pop.
  GstBus* bus_ KAVREL_GUARDED_BY(mutex_) = nullptr;
  // With mutex_: the state, the caps or the audio caps changed, or stopping.
  std::condition_variable_any changed_;

  // Copy on write: the streaming thread takes the list's pointer under subscribersMutex_ and
  // calls the subscribers outside it.
  platform::Mutex subscribersMutex_;
  std::shared_ptr<const Subscribers> subscribers_ KAVREL_GUARDED_BY(subscribersMutex_);

  // Counted by the streaming thread, read by the worker and Status.
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::int64_t> lastFrameNs_{0};   // steady clock of the latest sample, 0 none yet
  std::atomic<std::int64_t> firstFrameNs_{0};  // of this session's first sample, 0 none yet

  // Worker thread only: the rate window's samples (time, frames, bytes).
  std::deque<std::tuple<Clock::time_point, std::uint64_t, std::uint64_t>> rateSamples_;

  // Started by Start, joined by Stop: both on the owner's thread (the camera set's), never
  // concurrently, so no lock.
  std::thread worker_;
};

}  // namespace kavrel::gateway
