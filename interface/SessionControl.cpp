// interface/SessionControl.cpp - building, connecting, starting, stopping and tearing down a
// session.
//
// Components are made in a fixed order by InitModel and InitNetwork and destroyed in an order
// that ends every thread before anything it uses is freed.
#include <new>

#include "assembly/AssemblePack.h"
#include "assembly/BufferPool.h"
#include "assembly/FlowControl.h"
#include "assembly/JobThread.h"
#include "delivery/FrameManager.h"
#include "delivery/VardoBinding.h"
#include "interface/SessionCore.h"
#include "record/GETypeRecordWriter.h"
#include "transport/GE_Input.h"

namespace kavrel {
namespace {

// What Stop does: no take in progress waits beyond one more wait, the senders end, the
// connection closes (so a blocked receive returns) and the assembly job stops.
void StopSession(SessionCore* core) {
  if (core->pool != nullptr) core->pool->Halt();
  if (core->input != nullptr) core->input->Stop();
  if (core->assembler != nullptr) core->assembler->Stop();
}

}  // namespace

void ReleaseComponents(SessionCore* core) noexcept {
  if (core == nullptr) return;
  try {
    StopSession(core);
    // The input's destruction joins the receive thread.
    delete core->input;
    core->input = nullptr;
    if (core->assemblerThread != nullptr) core->assemblerThread->StopAndWait();
    delete core->assemblerThread;
    core->assemblerThread = nullptr;
    if (core->playerInstance != 0) {
      Player().ReleaseInstance(core->playerInstance);
      core->playerInstance = 0;
    }
    if (core->pool != nullptr) core->pool->Destroy();
    delete core->pool;
    core->pool = nullptr;
    delete core->assembler;
    core->assembler = nullptr;
    delete core->frameManager;
    core->frameManager = nullptr;
    delete core->recordWriter;
    core->recordWriter = nullptr;
  } catch (...) {
    // Teardown never throws.
  }
}

void TearDownSession(SessionCore* core) noexcept {
  if (core == nullptr) return;
  ReleaseComponents(core);
  delete core;
}

}  // namespace kavrel

using kavrel::SessionCore;

bool Kavrel::InitModel(bool usePlayer, std::uint32_t playerArg1, std::uint32_t playerArg2) {
  if (core == nullptr) {
    core = new (std::nothrow) SessionCore();
    if (core == nullptr) return false;
  } else {
    // A second InitModel builds a new set of components; the first set goes, its threads
    // joined and its player instance released.
    kavrel::ReleaseComponents(core);
  }

  try {
    core->input = new kavrel::GE_Input();
    core->pool = new kavrel::BufferPool();
    core->assembler = new kavrel::AssemblePack();
    core->assemblerThread = kavrel::JobThread::Launch(core->assembler).release();
    core->frameManager = new kavrel::FrameManager();
    core->recordWriter = new kavrel::GETypeRecordWriter();
  } catch (const std::bad_alloc&) {
    return false;  // what was made stays and goes with the teardown
  }

  core->playerArg1 = playerArg1;
  core->playerArg2 = playerArg2;
  if (core->frameManager == nullptr) return false;

  if (usePlayer) {
    core->playerInstance = kavrel::Player().CreateInstance(static_cast<std::int32_t>(playerArg1),
                                                           static_cast<std::int32_t>(playerArg2));
    if (core->playerInstance == 0) return false;
    core->frameManager->decoderInstance = core->playerInstance;
    core->frameManager->writer = core->recordWriter;
    core->frameManager->mode = kavrel::kModeOwnDecoder;
    return true;
  }
  core->frameManager->writer = core->recordWriter;
  core->frameManager->mode = kavrel::kModeUserDecoder;
  return true;
}

bool Kavrel::InitNetwork(const char* serverAddress, std::uint32_t remotePort,
                         std::uint32_t localPort, std::uint8_t tcpStream,
                         std::uint32_t transportMode, std::int32_t reassemblyTag) {
  if (serverAddress == nullptr || core == nullptr) return false;
  if (core->input == nullptr) return false;
  // A session connects once: a second InitNetwork after the input was opened or the pool was
  // sized would leave the first connection or buffers behind.
  if (core->input->activeConnection() != nullptr || core->input->receiveJob() != nullptr ||
      (core->pool != nullptr && core->pool->bufferCount != 0)) {
    return false;
  }
  core->serverAddress = serverAddress;
  core->remotePort = remotePort;
  core->localPort = localPort;

  // A failed open shows later, when Start reports false for want of a receive job.
  core->input->Open(core->pool, serverAddress, static_cast<std::int32_t>(remotePort & 0xFFFF),
                    static_cast<std::int32_t>(localPort & 0xFFFF), tcpStream,
                    static_cast<std::int32_t>(transportMode));

  if (core->pool == nullptr) return false;
  if (tcpStream != 0) {
    core->pool->bufferCount = kavrel::kTcpPoolBuffers;
    core->pool->bufferSize = kavrel::kTcpPoolBufferSize;
  } else {
    core->pool->bufferCount = kavrel::kPacketPoolBuffers;
    core->pool->bufferSize = kavrel::kPacketPoolBufferSize;
  }
  bool allocated = false;
  try {
    allocated = core->pool->Allocate();
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) {
    core->pool->Destroy();
    delete core->pool;
    core->pool = nullptr;
    return false;
  }
  core->pool->running.store(true);

  if (core->assembler == nullptr) return false;
  return core->assembler->Prepare(core->pool, core->frameManager, tcpStream, reassemblyTag);
}

bool Kavrel::RemoteMediaRequery(const char* requestText, std::uint32_t requestTextLength,
                                std::uint32_t requestValue) {
  if (core == nullptr || core->input == nullptr) return false;
  return core->input->RequestMedia(requestText, requestTextLength, requestValue) == 0;
}

bool Kavrel::Start() {
  if (core == nullptr || core->pool == nullptr) return false;
  core->pool->running.store(true);  // stays set even when a later step fails
  if (core->input == nullptr || core->input->Start() != 0) return false;
  if (core->assembler == nullptr) return false;
  core->assembler->Begin();
  return true;
}

bool Kavrel::Stop() {
  if (core == nullptr) return false;
  kavrel::StopSession(core);
  return true;
}

void Kavrel::SetNssProtocolVersion(std::int32_t version) {
  if (core != nullptr && core->input != nullptr) core->input->SetProtocolVersion(version);
}

std::int32_t Kavrel::SetTCPRecordCB(std::int32_t flowUser, void* flowCallback, void* flowContext) {
  if (core == nullptr || core->input == nullptr || core->assembler == nullptr) return -100;
  auto callback = reinterpret_cast<kavrel::FlowCallback>(flowCallback);
  core->input->SetRecordCallback(flowUser, callback, flowContext);
  core->assembler->SetFlowCallback(flowUser, callback, flowContext);
  return 0;
}
