// interface/PlaybackMethods.cpp - the Kavrel methods that steer playback and report its
// progress: seek, step/pause/resume/stop, the process callback, the current second and the
// frame count.
//
// They run on the caller's thread while the assembly thread hands frames off; every one reaches
// the session's frame hand-off through the assembly job and uses only operations of the
// hand-off that are safe from another thread.
#include "delivery/VardoBinding.h"
#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "wire/ResultCodes.h"

using kavrel::AssemblyJob;
using kavrel::FrameHandOff;
using kavrel::kDone;
using kavrel::kFailed;
using kavrel::kNoSession;

std::int32_t Kavrel::SetCurSection(std::int32_t section, std::int32_t base, std::int32_t offset) {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  AssemblyJob* assembler = core->assembler.get();
  if (assembler == nullptr) return kNoSession;
  // No frame reaches the gate of a stopped session: the seek could never be served, and the
  // player is not told of it.
  if (kavrel::SessionIsStopped(core)) return kFailed;
  if (FrameHandOff* frames = assembler->handOff()) frames->SetSection(section, base, offset);
  kavrel::Player().NotifySeek(core->playerInstance, base, offset);
  return kDone;
}

std::int32_t Kavrel::SetRepOperation(std::int32_t operation) {
  if (core == nullptr) return kNoSession;
  AssemblyJob* assembler = core->assembler.get();
  if (assembler == nullptr || core->playerInstance == 0) return kFailed;
  if (kavrel::SessionIsStopped(core)) return kFailed;  // as for SetCurSection
  if (FrameHandOff* frames = assembler->handOff()) frames->SetOperation(operation);
  // The player hears of every operation, known or not, as a jump to 0, 0.
  kavrel::Player().NotifySeek(core->playerInstance, 0, 0);
  return kDone;
}

std::int32_t Kavrel::GetFrameCount(std::uint64_t& count) {
  if (core == nullptr) return kNoSession;
  AssemblyJob* assembler = core->assembler.get();
  if (!core->input || assembler == nullptr) return kFailed;
  const std::uint64_t previous = count;
  if (FrameHandOff* frames = assembler->handOff()) count = frames->frameCounter();
  // Bytes that arrived without completing a frame still show the stream is alive.
  if (count == previous && core->input->CheckReceiveProgress()) count += 1;
  return kDone;
}

std::int32_t Kavrel::GetCurTime(std::uint32_t& seconds) {
  if (core == nullptr) return kNoSession;
  AssemblyJob* assembler = core->assembler.get();
  if (assembler == nullptr) return kFailed;
  if (FrameHandOff* frames = assembler->handOff()) seconds = frames->currentSeconds();
  return kDone;
}

void Kavrel::SetProcessCallBack(KavrelDataCallback callback, void* user, void* callerRecord) {
  if (core == nullptr || callback == nullptr) return;
  AssemblyJob* assembler = core->assembler.get();
  if (assembler == nullptr || callerRecord == nullptr) return;
  FrameHandOff* frames = assembler->handOff();
  if (frames == nullptr) return;
  frames->SetProcessCallback(callback, user, callerRecord);
}
