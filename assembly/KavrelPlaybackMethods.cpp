// assembly/KavrelPlaybackMethods.cpp - the Kavrel methods that steer playback and report its
// progress: seek, step/pause/resume/stop, the process callback, the current second and the
// frame count.
//
// They run on the caller's thread while the assembly thread hands frames off; every one reaches
// the session's FrameBufferManager through the assembly job and uses only operations of the
// hand-off that are safe from another thread.
#include "assembly/AssemblePack.h"
#include "assembly/FrameBufferManager.h"
#include "delivery/VardoBinding.h"
#include "interface/SessionCore.h"
#include "kavrel/Kavrel.h"
#include "transport/GE_Input.h"

using kavrel::AssemblePack;
using kavrel::FrameBufferManager;

std::int32_t Kavrel::SetCurSection(std::int32_t section, std::int32_t base, std::int32_t offset) {
  if (core == nullptr || core->playerInstance == 0) return -100;
  AssemblePack* assembler = core->assembler;
  if (assembler == nullptr) return -100;
  if (FrameBufferManager* frames = assembler->frames()) frames->SetSection(section, base, offset);
  kavrel::Player().NotifySeek(core->playerInstance, base, offset);
  return 0;
}

std::int32_t Kavrel::SetRepOperation(std::int32_t operation) {
  if (core == nullptr) return -100;
  AssemblePack* assembler = core->assembler;
  if (assembler == nullptr || core->playerInstance == 0) return -1;
  if (FrameBufferManager* frames = assembler->frames()) frames->SetOperation(operation);
  // The player hears of every operation, known or not, as a jump to 0, 0.
  kavrel::Player().NotifySeek(core->playerInstance, 0, 0);
  return 0;
}

std::int32_t Kavrel::GetFrameCount(std::uint64_t& count) {
  if (core == nullptr) return -100;
  AssemblePack* assembler = core->assembler;
  if (core->input == nullptr || assembler == nullptr) return -1;
  const std::uint64_t previous = count;
  if (FrameBufferManager* frames = assembler->frames()) count = frames->frameCounter();
  // Bytes that arrived without completing a frame still show the stream is alive.
  if (count == previous && core->input->CheckReceiveProgress()) count += 1;
  return 0;
}

std::int32_t Kavrel::GetCurTime(std::uint32_t& seconds) {
  if (core == nullptr) return -100;
  AssemblePack* assembler = core->assembler;
  if (assembler == nullptr) return -1;
  if (FrameBufferManager* frames = assembler->frames()) seconds = frames->currentSeconds();
  return 0;
}

void Kavrel::SetProcessCallBack(KavrelDataCallback callback, void* user, void* callerRecord) {
  if (core == nullptr || callback == nullptr) return;
  AssemblePack* assembler = core->assembler;
  if (assembler == nullptr || callerRecord == nullptr) return;
  FrameBufferManager* frames = assembler->frames();
  if (frames == nullptr) return;
  frames->SetProcessCallback(callback, user, callerRecord);
}
