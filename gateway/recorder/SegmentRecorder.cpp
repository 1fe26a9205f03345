// gateway/recorder/SegmentRecorder.cpp - the recorder's runs (one pipeline each), its worker and
// the hand-over of frames from the camera's streaming thread.
#include "recorder/SegmentRecorder.h"

#include <gst/app/gstappsrc.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "recorder/SegmentFiles.h"

namespace kavrel::gateway {
namespace {

// The worker looks at the running pipeline's bus (and, for avo, the record's size) this often.
constexpr auto kWorkerTick = std::chrono::milliseconds(500);
// After a pipeline could not be built or failed, frames are dropped this long before the next
// try.
constexpr std::int64_t kRetryBuildMicroseconds = 5 * G_USEC_PER_SEC;

std::string CapsText(const GstCaps* caps) {
  gchar* text = gst_caps_to_string(caps);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

// How a stream of these caps is recorded: its parser, the muxer and the files' extension.
struct Recipe {
  const char* parser;
  const char* muxer;
  const char* extension;
};

std::optional<Recipe> RecipeFor(const GstCaps* caps) {
  if (gst_caps_is_empty(caps) || gst_caps_is_any(caps)) return std::nullopt;
  const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  if (g_str_equal(name, "video/x-h264")) return Recipe{"h264parse", "mp4mux", kMp4Extension};
  if (g_str_equal(name, "video/x-h265")) return Recipe{"h265parse", "mp4mux", kMp4Extension};
  // mp4mux takes no JPEG; qtmux writes the same boxes with QuickTime's JPEG sample entry.
  if (g_str_equal(name, "image/jpeg")) return Recipe{"jpegparse", "qtmux", kMovExtension};
  return std::nullopt;
}

std::uint64_t FileBytes(const std::string& path) {
  std::error_code code;
  const auto bytes = std::filesystem::file_size(path, code);
  return code ? 0 : static_cast<std::uint64_t>(bytes);
}

}  // namespace

// One pipeline, fed one stream with one set of caps. The worker builds the pipeline outside
// the owner's mutex_ and publishes appsrc under it; the other GStreamer fields are the worker's.
struct SegmentRecorder::Run {
  struct Waiting {
    GstBuffer* buffer;  // a ref
    GstClockTime time;  // before moving it to the run's timeline
  };

  Run(SegmentRecorder* owner, GstCaps* caps) : owner(owner), caps(gst_caps_ref(caps)) {}
  ~Run() {
    // The worker's thread only, never under the owner's mutex_: going to NULL joins the
    // pipeline's streaming threads, which take that mutex to name segments.
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      if (videoPad != nullptr) gst_element_release_request_pad(splitmux, videoPad);
    }
    if (videoPad != nullptr) gst_object_unref(videoPad);
    if (splitmux != nullptr) gst_object_unref(splitmux);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (appsrc != nullptr) gst_object_unref(appsrc);
    for (const Waiting& frame : waiting) gst_buffer_unref(frame.buffer);
    gst_caps_unref(caps);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  SegmentRecorder* const owner;
  GstCaps* const caps;
  GstElement* pipeline = nullptr;  // the worker's
  GstElement* splitmux = nullptr;  // the worker's, a ref
  GstPad* videoPad = nullptr;      // the worker's: splitmuxsink's request pad, a ref
  bool failed = false;             // the worker's: an error came on the bus
  // Under the owner's mutex_ from here on.
  GstElement* appsrc = nullptr;  // a ref, once the pipeline plays
  bool buildTried = false;
  std::deque<Waiting> waiting;  // frames taken before appsrc was there
  std::size_t waitingBytes = 0;
  GstClockTime base = GST_CLOCK_TIME_NONE;  // the input time that becomes 0
  std::uint64_t frames = 0;                 // handed to appsrc
  std::string path;                         // the segment being written
  const char* extension = kMp4Extension;    // the worker's, before the pipeline plays
};

SegmentRecorder::SegmentRecorder(std::string cameraName, RecordingSettings settings,
                                 std::size_t queueBytes)
    : camera_(std::move(cameraName)), settings_(std::move(settings)), queueBytes_(queueBytes) {}

SegmentRecorder::~SegmentRecorder() { Stop(); }

bool SegmentRecorder::Start(std::string* error) {
  platform::MutexLock control(controlMutex_);
  if (worker_.joinable()) return true;
  std::string fault;
  const std::string folder = CameraFolder(camera_, settings_);
  std::error_code code;
  if (folder.empty()) {
    fault = "camera name \"" + camera_ + "\" cannot name a folder";
  } else if (std::filesystem::create_directories(folder, code); code) {
    fault = "cannot create the folder " + folder + ": " + code.message();
  }
  if (fault.empty() && settings_.format == RecordFormat::kMp4) {
    for (const char* factory : {"appsrc", "h264parse", "splitmuxsink", "mp4mux", "filesink"}) {
      GstElementFactory* found = gst_element_factory_find(factory);
      if (found == nullptr) {
        fault = std::string("the GStreamer element ") + factory + " is not installed";
        break;
      }
      gst_object_unref(found);
    }
  }
  if (!fault.empty()) {
    if (error != nullptr) *error = fault;
    platform::MutexLock lock(mutex_);
    SetError(fault);
    return false;
  }
  {
    platform::MutexLock lock(mutex_);
    stopWorker_ = false;
    needKeyFrame_ = true;
    lastTime_ = GST_CLOCK_TIME_NONE;
    retryBuildAfter_ = 0;
    sweepWanted_ = true;
    recording_ = true;
  }
  worker_ = std::thread(&SegmentRecorder::WorkerLoop, this);
  return true;
}

void SegmentRecorder::Stop() {
  platform::MutexLock control(controlMutex_);
  if (!worker_.joinable()) return;
  {
    // The worker builds the run that frames already given wait for, hands them to it, and
    // finishes every run before it ends.
    platform::MutexLock lock(mutex_);
    recording_ = false;
    stopWorker_ = true;
    wake_.notify_all();
  }
  worker_.join();
  platform::MutexLock lock(mutex_);
  currentPath_.clear();
}

void SegmentRecorder::OnFrame(GstSample* sample) {
  if (!recording_.load() || settings_.format != RecordFormat::kMp4) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (buffer == nullptr || caps == nullptr) return;
  const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const GstClockTime time = GST_BUFFER_PTS_IS_VALID(buffer)
                                ? GST_BUFFER_PTS(buffer)
                                : static_cast<GstClockTime>(g_get_monotonic_time()) * GST_USECOND;

  platform::MutexLock lock(mutex_);
  if (!recording_.load()) return;
  const bool timeBreak = GST_CLOCK_TIME_IS_VALID(lastTime_) &&
                         (time < lastTime_ || time - lastTime_ > kMaxTimestampJump);
  if (timeBreak || (run_ != nullptr && !gst_caps_is_equal(run_->caps, caps))) {
    RetireRun();
    needKeyFrame_ = true;
  }
  if (needKeyFrame_) {
    if (!key) return;
    needKeyFrame_ = false;
  }
  if (run_ == nullptr) {
    if (g_get_monotonic_time() < retryBuildAfter_) {
      needKeyFrame_ = true;
      return;
    }
    // The worker builds its pipeline; the frames wait in it until then.
    run_ = std::make_shared<Run>(this, caps);
    wake_.notify_all();
  }
  Push(*run_, buffer, time);
  lastTime_ = time;
}

void SegmentRecorder::OnSessionRestart() {
  platform::MutexLock lock(mutex_);
  RetireRun();
  needKeyFrame_ = true;
}

std::string SegmentRecorder::BeginAvoSegment() {
  std::string error;
  const std::string path =
      NextSegmentPath(camera_, settings_, std::time(nullptr), kAvoExtension, &error);
  std::string previous;
  {
    platform::MutexLock lock(mutex_);
    previous = currentPath_;
  }
  const std::uint64_t previousBytes = previous.empty() ? 0 : FileBytes(previous);
  platform::MutexLock lock(mutex_);
  if (path.empty()) {
    SetError(error);
    return {};
  }
  avoBytesBefore_ += previousBytes;
  currentPath_ = path;
  sweepWanted_ = true;
  wake_.notify_all();
  ++segments_;
  return path;
}

std::string SegmentRecorder::CurrentSegment() const {
  platform::MutexLock lock(mutex_);
  return currentPath_;
}

std::string SegmentRecorder::LastError() const {
  platform::MutexLock lock(mutex_);
  return lastError_;
}

void SegmentRecorder::RetireRun() {
  if (run_ != nullptr) {
    retiring_.push_back(std::move(run_));
    run_.reset();
    wake_.notify_all();
  }
  lastTime_ = GST_CLOCK_TIME_NONE;
}

void SegmentRecorder::SetError(std::string error) {
  GST_WARNING("recorder %s: %s", camera_.c_str(), error.c_str());
  lastError_ = std::move(error);
}

void SegmentRecorder::Push(Run& run, GstBuffer* buffer, GstClockTime time) {
  if (run.appsrc != nullptr) {
    PushToAppsrc(run, buffer, time);
    return;
  }
  const gsize size = gst_buffer_get_size(buffer);
  if (run.waitingBytes + size > queueBytes_) {
    ++framesDropped_;
    needKeyFrame_ = true;
    return;
  }
  run.waiting.push_back({gst_buffer_ref(buffer), time});
  run.waitingBytes += size;
}

void SegmentRecorder::PushToAppsrc(Run& run, GstBuffer* buffer, GstClockTime time) {
  GstAppSrc* appsrc = GST_APP_SRC(run.appsrc);
  const gsize size = gst_buffer_get_size(buffer);
  if (gst_app_src_get_current_level_bytes(appsrc) + size > queueBytes_) {
    ++framesDropped_;
    needKeyFrame_ = true;
    return;
  }
  const GstClockTime dts = GST_BUFFER_DTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(run.base)) {
    // The first frame's decoding time may be ahead of its presentation (reordered frames).
    run.base = GST_CLOCK_TIME_IS_VALID(dts) && dts < time ? dts : time;
  }
  // A new buffer's header over the same memory: the camera's sample is shared with the other
  // subscribers and must not change.
  GstBuffer* out = gst_buffer_copy(buffer);
  GST_BUFFER_PTS(out) = time - run.base;
  GST_BUFFER_DTS(out) =
      GST_CLOCK_TIME_IS_VALID(dts) && dts >= run.base ? dts - run.base : GST_CLOCK_TIME_NONE;
  if (gst_app_src_push_buffer(appsrc, out) == GST_FLOW_OK) {
    ++run.frames;
    ++framesRecorded_;
  } else {
    // The run has ended or failed; the worker retires it when it reads the bus.
    ++framesDropped_;
  }
}

bool SegmentRecorder::BuildRun(const std::shared_ptr<Run>& run) {
  std::string error;
  GstElement* appsrc = MakePipeline(*run, &error);
  std::deque<Run::Waiting> waiting;
  platform::MutexLock lock(mutex_);
  run->buildTried = true;
  if (appsrc == nullptr) {
    SetError(error);
    framesDropped_ += run->waiting.size();
    retryBuildAfter_ = g_get_monotonic_time() + kRetryBuildMicroseconds;
    if (run_ == run) {
      RetireRun();
      needKeyFrame_ = true;
    }
    return false;
  }
  run->appsrc = appsrc;
  // The frames that came while it was built go first; OnFrame waits for the lock and pushes
  // what follows.
  waiting.swap(run->waiting);
  run->waitingBytes = 0;
  bool hole = false;  // a frame did not fit: its dependents wait for the next key frame
  for (const Run::Waiting& frame : waiting) {
    if (hole && GST_BUFFER_FLAG_IS_SET(frame.buffer, GST_BUFFER_FLAG_DELTA_UNIT)) continue;
    const std::uint64_t dropped = framesDropped_.load();
    PushToAppsrc(*run, frame.buffer, frame.time);
    hole = framesDropped_.load() != dropped;
  }
  for (const Run::Waiting& frame : waiting) gst_buffer_unref(frame.buffer);
  return true;
}

// The pipeline of a run, playing; its appsrc (a ref), or nullptr with *error.
GstElement* SegmentRecorder::MakePipeline(Run& run, std::string* error) {
  const std::optional<Recipe> recipe = RecipeFor(run.caps);
  if (!recipe) {
    *error = "cannot record a stream of caps " + CapsText(run.caps);
    return nullptr;
  }
  const char* parserName = recipe->parser;
  run.extension = recipe->extension;
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* parser = gst_element_factory_make(parserName, nullptr);
  GstElement* splitmux = gst_element_factory_make("splitmuxsink", nullptr);
  GstElement* muxer = gst_element_factory_make(recipe->muxer, nullptr);
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  if (appsrc == nullptr || parser == nullptr || splitmux == nullptr || muxer == nullptr ||
      sink == nullptr) {
    for (GstElement* element : {appsrc, parser, splitmux, muxer, sink}) {
      if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
    }
    *error = std::string("cannot make the elements appsrc, ") + parserName + ", splitmuxsink, " +
             recipe->muxer + " and filesink";
    return nullptr;
  }
  g_object_set(appsrc, "caps", run.caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
               FALSE, "block", FALSE, "emit-signals", FALSE, "max-bytes",
               static_cast<guint64>(queueBytes_), nullptr);
  g_object_set(muxer, "fragment-duration", kFragmentMs, nullptr);
  // Unbuffered: each fragment is in the kernel's hands as soon as mp4mux hands it on, so a
  // crash of the gateway loses at most the fragment being gathered.
  gst_util_set_object_arg(G_OBJECT(sink), "buffer-mode", "unbuffered");
  // Bytes as they go to the file (the muxer's header rewrites at the end included).
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      sinkPad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      &SegmentRecorder::OnSinkData, this, nullptr);
  gst_object_unref(sinkPad);
  g_object_set(splitmux, "max-size-time",
               static_cast<guint64>(settings_.segmentSeconds) * GST_SECOND, "muxer", muxer, "sink",
               sink, nullptr);
  g_signal_connect(splitmux, "format-location-full", G_CALLBACK(&SegmentRecorder::OnFormatLocation),
                   &run);
  run.pipeline = gst_pipeline_new(("record-" + camera_).c_str());
  gst_bin_add_many(GST_BIN(run.pipeline), appsrc, parser, splitmux, nullptr);
  run.splitmux = GST_ELEMENT(gst_object_ref(splitmux));
  run.videoPad = gst_element_request_pad_simple(splitmux, "video");
  GstPad* parserPad = gst_element_get_static_pad(parser, "src");
  const bool linked = gst_element_link(appsrc, parser) && run.videoPad != nullptr &&
                      gst_pad_link(parserPad, run.videoPad) == GST_PAD_LINK_OK;
  gst_object_unref(parserPad);
  if (!linked) {
    *error = std::string("cannot link appsrc ! ") + parserName + " ! splitmuxsink";
    return nullptr;
  }
  if (gst_element_set_state(run.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string reason;
    RunFailed(run, &reason);
    *error = "the recording pipeline does not start" + (reason.empty() ? "" : ": " + reason);
    return nullptr;
  }
  return GST_ELEMENT(gst_object_ref(appsrc));
}

bool SegmentRecorder::RunFailed(Run& run, std::string* error) {
  if (run.pipeline == nullptr) return false;
  GstBus* bus = gst_element_get_bus(run.pipeline);
  // Drains the bus (nobody else reads it), keeping the first error.
  while (GstMessage* message = gst_bus_pop(bus)) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && !run.failed) {
      GError* gerror = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &gerror, &debug);
      *error = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
               (gerror != nullptr ? gerror->message : "error");
      g_clear_error(&gerror);
      g_free(debug);
      run.failed = true;
    }
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return run.failed;
}

void SegmentRecorder::FinishRun(const std::shared_ptr<Run>& run) {
  bool tried = false;
  {
    platform::MutexLock lock(mutex_);
    tried = run->buildTried;
  }
  // Retired before the worker came to build it: its frames still go to a segment.
  if (!tried && !BuildRun(run)) return;
  std::string error;
  GstElement* appsrc = nullptr;
  bool fed = false;
  {
    platform::MutexLock lock(mutex_);
    appsrc = run->appsrc;
    fed = run->frames > 0;
  }
  // A run that never had a frame has no file to finish.
  if (appsrc != nullptr && fed && !RunFailed(*run, &error)) {
    // End-of-stream through splitmuxsink: mp4mux writes the last fragment and the index.
    gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
    GstBus* bus = gst_element_get_bus(run->pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, kFinishTimeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message == nullptr) {
      error = "the segment was not finished within " + std::to_string(kFinishTimeout / GST_SECOND) +
              " s";
    } else {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* gerror = nullptr;
        gst_message_parse_error(message, &gerror, nullptr);
        error = std::string("while finishing: ") + (gerror != nullptr ? gerror->message : "error");
        g_clear_error(&gerror);
      }
      gst_message_unref(message);
    }
    gst_object_unref(bus);
  }
  if (run->pipeline != nullptr) gst_element_set_state(run->pipeline, GST_STATE_NULL);
  platform::MutexLock lock(mutex_);
  if (!error.empty()) SetError((run->path.empty() ? camera_ : run->path) + ": " + error);
  if (!run->path.empty() && currentPath_ == run->path) currentPath_.clear();
}

void SegmentRecorder::Sweep() {
  std::string current;
  {
    platform::MutexLock lock(mutex_);
    current = currentPath_;
  }
  const SweepResult result = SweepSegments(camera_, settings_, current, std::time(nullptr));
  if (!result.error.empty()) {
    platform::MutexLock lock(mutex_);
    SetError(result.error);
  }
}

void SegmentRecorder::WorkerLoop() {
  auto nextSweep = std::chrono::steady_clock::now() + std::chrono::seconds(kSweepPeriodSeconds);
  for (;;) {
    std::vector<std::shared_ptr<Run>> retiring;
    std::shared_ptr<Run> current;
    bool build = false;
    bool sweep = false;
    bool stop = false;
    std::string avoPath;
    {
      platform::MutexLock lock(mutex_);
      if (!stopWorker_ && retiring_.empty() && !sweepWanted_ &&
          (run_ == nullptr || run_->buildTried)) {
        wake_.wait_for(mutex_, kWorkerTick);
      }
      if (stopWorker_) RetireRun();
      retiring.swap(retiring_);
      current = run_;
      build = current != nullptr && !current->buildTried;
      sweep = sweepWanted_;
      sweepWanted_ = false;
      stop = stopWorker_;
      if (settings_.format == RecordFormat::kAvo) avoPath = currentPath_;
    }
    // The older runs first: one file is written at a time, in order.
    for (const auto& run : retiring) FinishRun(run);
    retiring.clear();  // torn down here, outside mutex_

    if (build) {
      BuildRun(current);
    } else if (current != nullptr) {
      std::string error;
      if (RunFailed(*current, &error)) {
        platform::MutexLock lock(mutex_);
        SetError(error);
        if (run_ == current) {
          RetireRun();
          needKeyFrame_ = true;
          // A disk that refuses the files refuses the next run too: not one per key frame.
          retryBuildAfter_ = g_get_monotonic_time() + kRetryBuildMicroseconds;
        }
      }
    }
    current.reset();

    if (!avoPath.empty()) {
      const std::uint64_t bytes = FileBytes(avoPath);
      platform::MutexLock lock(mutex_);
      bytesRecorded_ = avoBytesBefore_ + bytes;
    }
    if (sweep || std::chrono::steady_clock::now() >= nextSweep) {
      Sweep();
      nextSweep = std::chrono::steady_clock::now() + std::chrono::seconds(kSweepPeriodSeconds);
    }
    if (stop) {
      bool done = false;
      bool lastSweep = false;
      {
        platform::MutexLock lock(mutex_);
        done = retiring_.empty() && run_ == nullptr;
        // Segments that began while the last run drained its queue are swept before the end.
        lastSweep = done && sweepWanted_;
        if (lastSweep) sweepWanted_ = false;
      }
      if (lastSweep) Sweep();
      if (done) break;
    }
  }
}

gchar* SegmentRecorder::OnFormatLocation(GstElement*, guint, GstSample*, gpointer self) {
  auto* run = static_cast<Run*>(self);
  SegmentRecorder* recorder = run->owner;
  std::string error;
  const std::string path = NextSegmentPath(recorder->camera_, recorder->settings_,
                                           std::time(nullptr), run->extension, &error);
  platform::MutexLock lock(recorder->mutex_);
  if (path.empty()) {
    // splitmuxsink then has no file to open and posts an error, which retires the run.
    recorder->SetError(error);
    return nullptr;
  }
  run->path = path;
  recorder->currentPath_ = path;
  recorder->sweepWanted_ = true;
  recorder->wake_.notify_all();
  ++recorder->segments_;
  return g_strdup(path.c_str());
}

GstPadProbeReturn SegmentRecorder::OnSinkData(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* recorder = static_cast<SegmentRecorder*>(self);
  if (GstBuffer* buffer = gst_pad_probe_info_get_buffer(info)) {
    recorder->bytesRecorded_ += gst_buffer_get_size(buffer);
  } else if (GstBufferList* list = gst_pad_probe_info_get_buffer_list(info)) {
    recorder->bytesRecorded_ += gst_buffer_list_calculate_size(list);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace kavrel::gateway
