// interface/PlaybackMethods.cpp - the Kavrel methods that steer playback and report its
// progress: seek, step/pause/resume/stop, the process callback, the current second and the
// frame count.
//
// They run on the caller's thread while frames are handed off; every one reaches the session's
// frame hand-off through its pipeline and uses only operations of the hand-off that are safe
// from another thread.
#include "delivery/VardoBinding.h"
#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "wire/ResultCodes.h"

using kavrel::kDone;
using kavrel::kFailed;
using kavrel::kNoSession;

using kavrel::FrameHandOff;
using kavrel::StreamPipeline;

std::int32_t Kavrel::SetCurSection(std::int32_t section, std::int32_t base, std::int32_t offset) {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr) return kNoSession;
  // No frame reaches the gate of a stopped session: the seek could never be served, and the
  // player is not told of it.
  if (kavrel::SessionIsStopped(core)) return kFailed;
  if (FrameHandOff* frames = pipeline->handOff()) frames->SetSection(section, base, offset);
  kavrel::Player().NotifySeek(core->playerInstance, base, offset);
  return kDone;
}

std::int32_t Kavrel::SetRepOperation(std::int32_t operation) {
  if (core == nullptr) return kNoSession;
  StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr || core->playerInstance == 0) return kFailed;
  if (kavrel::SessionIsStopped(core)) return kFailed;  // as for SetCurSection
  if (FrameHandOff* frames = pipeline->handOff()) frames->SetOperation(operation);
  // The player hears of every operation, known or not, as a jump to 0, 0.
  kavrel::Player().NotifySeek(core->playerInstance, 0, 0);
  return kDone;
}

std::int32_t Kavrel::GetFrameCount(std::uint64_t& count) {
  if (core == nullptr) return kNoSession;
  StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr) return kFailed;
  const std::uint64_t previous = count;
  if (FrameHandOff* frames = pipeline->handOff()) count = frames->frameCounter();
  // Bytes that arrived without completing a frame still show the stream is alive.
  if (count == previous && pipeline->CheckReceiveProgress()) count += 1;
  return kDone;
}

std::int32_t Kavrel::GetCurTime(std::uint32_t& seconds) {
  if (core == nullptr) return kNoSession;
  StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr) return kFailed;
  if (FrameHandOff* frames = pipeline->handOff()) seconds = frames->currentSeconds();
  return kDone;
}

void Kavrel::SetProcessCallBack(KavrelDataCallback callback, void* user, void* callerRecord) {
  if (core == nullptr || callback == nullptr) return;
  StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr || callerRecord == nullptr) return;
  FrameHandOff* frames = pipeline->handOff();
  if (frames == nullptr) return;
  frames->SetProcessCallback(callback, user, callerRecord);
}
