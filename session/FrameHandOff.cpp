// session/FrameHandOff.cpp - description, playback gate, process callback, record writer and
// delivery of every finished frame.
//
// The gate keeps playback of the TCP byte stream in order. Its position is the time (seconds,
// subSecond) of the latest video frame it let through; a frame older than the position is
// dropped. A seek (SetSection) sets a target: frames on the wrong side of it are dropped until
// one reaches it, which moves the position to (target, 0). A pause holds the delivering thread
// in the gate before the next frame that is not empty; a single step lets frames through until
// one video frame has passed, dropping the audio among them. Empty frames mark sections, or
// with their end flag the end of the stream, and pass every test.
#include "session/FrameHandOff.h"

#include <cstring>

#include "delivery/FrameDelivery.h"
#include "platform/Clock.h"
#include "record/RecordWriter.h"
#include "wire/ResultCodes.h"

namespace kavrel {

namespace {

// The progress block handed to the process callback.
constexpr std::size_t kInfoEndedOffset = 0;
constexpr std::size_t kInfoSecondsOffset = 4;
constexpr std::size_t kInfoTextOffset = 8;
constexpr std::size_t kInfoTextSize = 20;
constexpr std::size_t kInfoSectionOffset = 88;

// Caller record: a pointer to the text at offset 8, then bytes copied as they stand.
constexpr std::size_t kRecordTextOffset = 8;
struct RecordCopy {
  std::size_t from;
  std::size_t to;
  std::size_t count;
};
constexpr RecordCopy kRecordCopies[] = {
    {16, 29, 4},
    {66, 33, 30},
    {20, 63, 4},
    {25, 67, 21},
};

constexpr std::int32_t kPauseSleepMs = 1;

// Where the delivered bytes start: behind the header, except in a short frame, which goes on
// whole.
std::uint32_t DeliveredOffset(std::uint32_t length) {
  return length > kShortFrameLimit ? kFrameHeaderSize : 0;
}

// True when videoLength + audioLength fit in the bytes delivered with the frame. Empty frames
// (markers) always fit; so does a short frame whose header bytes, read as far as they go, claim
// no more than it has.
bool LengthsFit(const FrameHeader& header, std::uint32_t length) {
  return std::uint64_t{header.videoLength} + header.audioLength <= length - DeliveredOffset(length);
}

std::uint32_t PackVideoInfo(const FrameInfo& info) {
  return (info.videoInfo2 << 16) | (info.videoInfo1 & 0xFFFFu);
}

// Fills a progress block from the caller's record: all zero, then the text and the byte ranges.
void FillStreamInfo(const std::uint8_t* record, std::uint8_t* block) {
  std::memset(block, 0, kStreamInfoSize);
  const char* text = nullptr;
  std::memcpy(&text, record + kRecordTextOffset, sizeof text);
  if (text != nullptr) {
    std::size_t n = 0;
    while (n < kInfoTextSize && text[n] != '\0') ++n;
    std::memcpy(block + kInfoTextOffset, text, n);
  }
  for (const RecordCopy& copy : kRecordCopies) {
    std::memcpy(block + copy.to, record + copy.from, copy.count);
  }
}

}  // namespace

void FrameHandOff::OnFrame(const std::uint8_t* frame, std::uint32_t length) {
  HandOff(frame, length);
  frameCounter_.fetch_add(1, std::memory_order_relaxed);
}

void FrameHandOff::HandOff(const std::uint8_t* frame, std::uint32_t length) {
  StreamCounters::HandedOff* counted = counters != nullptr ? &counters->handedOff : nullptr;
  if (counted != nullptr) {
    counted->frames.Add();
    counted->lastFrameTick.Set(SteadyMilliseconds());
  }
  FrameDelivery* manager = delivery;
  if (stopped() || manager == nullptr || frame == nullptr) {
    if (counted != nullptr) counted->droppedStopped.Add();
    return;
  }

  // A frame shorter than its header is described from the bytes it has; nothing past its end
  // is read.
  FrameHeader header;
  FrameHeader::Read(frame, length, &header);
  // A frame whose header claims more video and audio than the bytes that go on with it would
  // send its consumers (and a player reading the record) past its end: it is dropped here,
  // before it can move the gate, announce stream-info words, be recorded or be delivered.
  if (!LengthsFit(header, length)) {
    if (counted != nullptr) counted->badLengths.Add();
    return;
  }
  const std::uint32_t seconds = header.seconds;
  FrameInfo info = FrameInfo::FromHeader(header, length);

  const std::uint32_t words = PackVideoInfo(info);
  lastVideoInfo_.store(words, std::memory_order_relaxed);
  if (static_cast<std::int32_t>(info.videoLength) > 0 && info.videoInfo1 != 0 &&
      info.videoInfo2 != 0) {
    // Published before the signal: the waiter reads the pair that woke it.
    readyVideoInfo_.store(words, std::memory_order_release);
    streamInfoReady_.Set();
  }

  if (IsByteStream(transport) && Gate(info, header.endFlag) != 0) {
    if (counted != nullptr) counted->gateDropped.Add();
    return;
  }

  const std::int32_t sectionIndex = sectionCounter_.load(std::memory_order_relaxed) - 1;
  info.sectionIndex = sectionIndex;

  ProcessCallback callback = nullptr;
  void* user = nullptr;
  std::uint8_t block[kStreamInfoSize];
  {
    platform::MutexLock lock(infoMutex_);
    StoreU32(streamInfo_ + kInfoSectionOffset, static_cast<std::uint32_t>(sectionIndex));
    if (processCallback_ != nullptr && seconds != currentSeconds_.load(std::memory_order_relaxed)) {
      currentSeconds_.store(seconds, std::memory_order_relaxed);
      StoreU32(streamInfo_ + kInfoSecondsOffset, seconds);
      std::memcpy(block, streamInfo_, kStreamInfoSize);
      callback = processCallback_;
      user = processUser_;
    }
  }
  if (callback != nullptr) callback(block, kStreamInfoSize, user);

  if (writer != nullptr && length != 0) {
    const std::int32_t written = writer->WriteFrame(frame, length);
    if (counted != nullptr && written == kDone) {
      counted->recordedFrames.Add();
      counted->recordedBytes.Add(length);
    } else if (counted != nullptr && written == kRecordBeforeKeyFrame) {
      counted->beforeKeyFrame.Add();
    }
  }

  // Counted as delivered only when a consumer took it; a frame with no byte to deliver, or no
  // callback to take it, had nobody to deliver to.
  const bool taken =
      manager->Deliver(info, frame + DeliveredOffset(length), length - DeliveredOffset(length));
  if (counted != nullptr) (taken ? counted->delivered : counted->droppedStopped).Add();
}

std::int32_t FrameHandOff::Gate(FrameInfo& info, std::uint8_t endFlag) {
  info.gated = 1;
  if (info.videoLength == 0 && info.audioLength == 0) {
    // An empty frame marks a section, or the end of the stream; it is never held or dropped.
    bool ended = false;
    {
      platform::MutexLock lock(gateMutex_);
      if (endFlag == 1 && seekPending_ == 0) {
        ended = true;
      } else {
        sectionCounter_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (ended) MarkEnded();
    return 0;
  }
  return GateFrame(info);
}

std::int32_t FrameHandOff::GateFrame(FrameInfo& info) {
  platform::MutexLock lock(gateMutex_);
  // Pause: hold the delivering thread here, with the lock released while it sleeps so that the
  // caller can step, resume or stop. A stopped gate holds nothing, so a pause set after the
  // stop cannot keep the thread from ending.
  if (paused_ != 0 && stepOnce_ == 0 && !stopped() && counters != nullptr) {
    counters->handedOff.gateHeld.Add();
  }
  while (paused_ != 0 && stepOnce_ == 0 && !stopped()) {
    gateMutex_.Unlock();
    platform::SleepMs(kPauseSleepMs);
    gateMutex_.Lock();
  }

  const std::uint32_t seconds = info.seconds;
  if (seekPending_ == 1) {
    const std::uint32_t target = seekBase_ + seekOffset_;
    const auto s = static_cast<std::int32_t>(seconds);
    const auto t = static_cast<std::int32_t>(target);
    if (seekBackward_ == 1 ? s > t : s < t) return -1;
    seekPending_ = 0;
    positionSeconds_ = target;
    positionSubSecond_ = 0;
  }

  if (positionSeconds_ > seconds ||
      (positionSeconds_ == seconds && positionSubSecond_ > info.subSecond)) {
    return -1;
  }

  if (static_cast<std::int32_t>(info.videoLength) > 0) {
    positionSeconds_ = seconds;
    positionSubSecond_ = static_cast<std::uint16_t>(info.subSecond);
  }

  if (stepOnce_ != 0) {
    if (info.videoLength == 0) return -1;
    stepOnce_ = 0;
  }
  return 0;
}

void FrameHandOff::MarkEnded() {
  platform::MutexLock lock(infoMutex_);
  StoreU32(streamInfo_ + kInfoEndedOffset, 1);
}

void FrameHandOff::SetSection(std::int32_t section, std::int32_t base, std::int32_t offset) {
  platform::MutexLock lock(gateMutex_);
  seekBase_ = static_cast<std::uint32_t>(base);
  sectionCounter_.store(section, std::memory_order_relaxed);
  seekOffset_ = static_cast<std::uint32_t>(offset);
  seekBackward_ = currentSeconds() >= seekBase_ + seekOffset_ ? 1 : 0;
  seekPending_ = 1;
}

void FrameHandOff::SetOperation(std::int32_t type) {
  platform::MutexLock lock(gateMutex_);
  switch (type) {
    case kOperationStep:
      stepOnce_ = 1;
      break;
    case kOperationPause:
      paused_ = 1;
      break;
    case kOperationResume:
      paused_ = 0;
      stepOnce_ = 0;
      break;
    case kOperationStop:
      stopped_.store(1, std::memory_order_relaxed);
      paused_ = 0;
      stepOnce_ = 0;
      break;
    default:
      break;
  }
}

void FrameHandOff::SetProcessCallback(ProcessCallback callback, void* user,
                                      const void* callerRecord) {
  if (callback == nullptr || callerRecord == nullptr) return;
  // The caller's record is read outside the lock; only the finished block is published.
  std::uint8_t block[kStreamInfoSize];
  FillStreamInfo(static_cast<const std::uint8_t*>(callerRecord), block);
  platform::MutexLock lock(infoMutex_);
  processCallback_ = callback;
  processUser_ = user;
  std::memcpy(streamInfo_, block, kStreamInfoSize);
  currentSeconds_.store(0, std::memory_order_relaxed);
}

bool FrameHandOff::WaitStreamInfo(std::uint32_t* secondWord, std::uint32_t* firstWord) {
  if (!streamInfoReady_.Wait(kStreamInfoWaitMs)) return false;
  const std::uint32_t words = readyVideoInfo_.load(std::memory_order_acquire);
  if (secondWord != nullptr) *secondWord = words >> 16;
  if (firstWord != nullptr) *firstWord = words & 0xFFFFu;
  return true;
}

std::uint32_t FrameHandOff::currentSeconds() const {
  return currentSeconds_.load(std::memory_order_relaxed);
}

void FrameHandOff::StopGate() {
  platform::MutexLock lock(gateMutex_);
  stopped_.store(1, std::memory_order_relaxed);
  paused_ = 0;
  stepOnce_ = 0;
}

void FrameHandOff::ResetGate() {
  platform::MutexLock lock(gateMutex_);
  sectionCounter_.store(0, std::memory_order_relaxed);
  seekPending_ = 0;
  paused_ = 0;
  stepOnce_ = 0;
  stopped_.store(0, std::memory_order_relaxed);
  seekOffset_ = 0;
  positionSeconds_ = 0;
  positionSubSecond_ = 0;
}

}  // namespace kavrel
