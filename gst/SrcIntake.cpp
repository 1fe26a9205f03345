// gst/SrcIntake.cpp - kavrelsrc's side of the library's threads: the decode callback copies
// each frame into the frame queue, the flow callback counts the pool's events and ends the
// queue on a stream that cannot be parsed.
//
// A live stream's frame never waits here for the pipeline (Push drops the oldest when the
// queue is full, counted); a recorded stream's frame waits for room (PushWaiting), so that
// playback loses nothing and a paused element holds the stream.
#include <algorithm>

#include "SrcState.h"

namespace kavrel::gstsrc {

namespace {

constexpr std::int64_t kFrameHeaderBytes = 24;  // the frame description ahead of short frames
constexpr std::int64_t kEndFlagOffset = 23;     // in it: 1 on the empty frame that ends a stream
constexpr int kMaxPictureSide = 16384;
constexpr std::int32_t kFlowPoolNearlyFull = 1;
constexpr std::int32_t kFlowUnparsable = 3;

}  // namespace

void OnFrame(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
             void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (impl == nullptr || info == nullptr || data == nullptr || length <= 0) return;
  const std::int64_t videoLength = info->videoLength;
  const std::int64_t audioLength = info->audioLength;
  const std::int64_t delivered = length;
  if (videoLength < 0 || audioLength < 0) {
    impl->counters.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (videoLength == 0 && audioLength == 0) {
    // An empty frame (delivered with its description): a section boundary, or, with the end
    // flag, the end of a recorded stream.
    if (delivered >= kFrameHeaderBytes && data[kEndFlagOffset] == 1) {
      impl->queue.Finish(Ending::kEndOfStream);
    }
    return;
  }
  // Short frames come with their description in front, longer ones without.
  const unsigned char* payload = nullptr;
  if (delivered == videoLength + audioLength) {
    payload = data;
  } else if (delivered == kFrameHeaderBytes + videoLength + audioLength) {
    payload = data + kFrameHeaderBytes;
  } else {
    impl->counters.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  impl->counters.received.fetch_add(1, std::memory_order_relaxed);
  impl->lastArrivalNs.store(SteadyNs(), std::memory_order_relaxed);
  if (videoLength > 0) impl->counters.video.fetch_add(1, std::memory_order_relaxed);
  if (audioLength > 0) impl->counters.audio.fetch_add(1, std::memory_order_relaxed);
  const bool playback = impl->playback.load(std::memory_order_relaxed);
  if (!playback && !impl->accepting.load(std::memory_order_relaxed)) {
    impl->counters.notPlaying.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  QueuedFrame frame;
  if (videoLength > 0) {
    frame.video = BufferRef(gst_buffer_new_memdup(payload, static_cast<gsize>(videoLength)));
  }
  if (audioLength > 0) {
    frame.audio =
        BufferRef(gst_buffer_new_memdup(payload + videoLength, static_cast<gsize>(audioLength)));
  }
  if (info->videoInfo1 > 0 && info->videoInfo1 <= kMaxPictureSide && info->videoInfo2 > 0 &&
      info->videoInfo2 <= kMaxPictureSide) {
    frame.width = info->videoInfo1;
    frame.height = info->videoInfo2;
  }
  frame.seconds = static_cast<std::uint32_t>(info->seconds);
  frame.subSecond = static_cast<std::uint32_t>(std::clamp(info->subSecond, 0, 999));
  if (playback) {
    // Waits while the queue is full or held (paused); a flush lets it go, dropping the frame.
    if (!impl->queue.PushWaiting(std::move(frame))) {
      impl->counters.notPlaying.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    impl->queue.Push(std::move(frame));
  }
}

std::int32_t OnFlow(std::int32_t, std::int32_t event, void* context) {
  auto* impl = static_cast<Impl*>(context);
  if (impl == nullptr) return 0;
  if (event == kFlowPoolNearlyFull) {
    impl->counters.poolFull.fetch_add(1, std::memory_order_relaxed);
  }
  if (event == kFlowUnparsable) {
    impl->parseFailed.store(true, std::memory_order_relaxed);
    impl->queue.Finish(Ending::kParseError);
  }
  return 0;
}

}  // namespace kavrel::gstsrc
