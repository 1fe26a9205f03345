// interface/SessionControl.cpp - building, connecting, starting, stopping and tearing down a
// session.
//
// Components are made in a fixed order by InitModel and InitNetwork and destroyed in an order
// that ends every thread before anything it uses is freed.
#include <new>

#include "delivery/VardoBinding.h"
#include "interface/Session.h"
#include "log/Log.h"
#include "record/AvoRecordWriter.h"
#include "transport/NetworkArguments.h"
#include "wire/Transport.h"

namespace kavrel {
namespace {

// What Stop does: no take in progress waits beyond one more wait, the senders end, the
// connection closes (so a blocked receive returns) and the assembly job stops.
void StopSession(Session* core) {
  if (core->pool) core->pool->Halt();
  if (core->input) core->input->Stop();
  if (core->assembler) core->assembler->Stop();
}

}  // namespace

// The one place that orders the teardown: every thread ends before anything it uses is freed.
void ReleaseComponents(Session* core) noexcept {
  if (core == nullptr) return;
  try {
    StopSession(core);
    // The input's destruction joins the receive thread.
    core->input.reset();
    if (core->assemblerThread) core->assemblerThread->StopAndWait();
    core->assemblerThread.reset();
    if (core->playerInstance != 0) {
      Player().ReleaseInstance(core->playerInstance);
      core->playerInstance = 0;
    }
    if (core->pool) core->pool->Destroy();
    core->pool.reset();
    core->assembler.reset();
    core->frameDelivery.reset();
    core->recordWriter.reset();
  } catch (...) {
    // Teardown never throws.
  }
}

void TearDownSession(Session* core) noexcept {
  if (core == nullptr) return;
  ReleaseComponents(core);
  delete core;
}

}  // namespace kavrel

using kavrel::Session;

bool Kavrel::InitModel(bool usePlayer, std::uint32_t playerArg1, std::uint32_t playerArg2) {
  if (core == nullptr) {
    core = new (std::nothrow) Session();
    if (core == nullptr) return false;
  } else {
    // A second InitModel builds a new set of components; the first set goes, its threads
    // joined and its player instance released.
    kavrel::ReleaseComponents(core);
  }
  // The components below are new: nothing of the stopped set is left.
  core->stopped.store(false, std::memory_order_release);

  try {
    core->input = std::make_unique<kavrel::NetworkInput>();
    core->pool = std::make_unique<kavrel::BufferPool>();
    core->assembler = std::make_unique<kavrel::AssemblyJob>();
    core->assemblerThread = kavrel::JobThread::Launch(core->assembler.get());
    core->frameDelivery = std::make_unique<kavrel::FrameDelivery>();
    core->recordWriter = std::make_unique<kavrel::AvoRecordWriter>();
  } catch (const std::bad_alloc&) {
    return false;  // what was made stays and goes with the teardown
  }

  if (usePlayer) {
    core->playerInstance = kavrel::Player().CreateInstance(static_cast<std::int32_t>(playerArg1),
                                                           static_cast<std::int32_t>(playerArg2));
    if (core->playerInstance == 0) return false;
    core->frameDelivery->decoderInstance = core->playerInstance;
    core->frameDelivery->mode = kavrel::DeliveryMode::kPlayer;
    return true;
  }
  core->frameDelivery->mode = kavrel::DeliveryMode::kCallback;
  return true;
}

bool Kavrel::InitNetwork(const char* serverAddress, std::uint32_t remotePort,
                         std::uint32_t localPort, std::uint8_t tcpStream,
                         std::uint32_t transportMode, std::int32_t reassemblyTag) {
  (void)reassemblyTag;  // accepted for callers' sake; it has no effect
  if (serverAddress == nullptr || core == nullptr) return false;
  // Checked before anything is opened or sized, so a refused call leaves the session as it was
  // and a corrected call may follow.
  if (!kavrel::IsDottedIpv4(serverAddress)) {
    kavrel::log::WriteLog("InitNetwork: serverAddress \"%.64s\" is not a dotted IPv4 address",
                          serverAddress);
    return false;
  }
  if (!kavrel::IsRemotePort(remotePort)) {
    kavrel::log::WriteLog("InitNetwork: remotePort %u is outside 1-65535", remotePort);
    return false;
  }
  if (!kavrel::IsLocalPort(localPort)) {
    kavrel::log::WriteLog("InitNetwork: localPort %u is over 65535", localPort);
    return false;
  }
  // The assembly thread of a stopped session has ended: a connection would feed nothing.
  if (kavrel::SessionIsStopped(core)) {
    kavrel::log::WriteLog("InitNetwork: the session was stopped; InitModel builds it anew");
    return false;
  }
  if (!core->input) return false;
  // A session connects once: a second InitNetwork after the input was opened or the pool was
  // sized would leave the first connection or buffers behind.
  if (core->input->activeConnection() != nullptr || core->input->receiveJob() != nullptr ||
      (core->pool && core->pool->bufferCount != 0)) {
    return false;
  }
  const kavrel::Transport transport = kavrel::ChooseTransport(tcpStream, transportMode);

  // A failed open shows later, when Start reports false for want of a receive job.
  core->input->Open(core->pool.get(), serverAddress, static_cast<std::int32_t>(remotePort),
                    static_cast<std::int32_t>(localPort), transport, tcpStream);

  if (!core->pool) return false;
  if (kavrel::IsByteStream(transport)) {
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
    core->pool.reset();
    return false;
  }
  core->pool->running.store(true);

  if (!core->assembler) return false;
  return core->assembler->Prepare(core->pool.get(), core->frameDelivery.get(),
                                  core->recordWriter.get(), transport);
}

bool Kavrel::RemoteMediaRequery(const char* requestText, std::uint32_t requestTextLength,
                                std::uint32_t requestValue) {
  if (core == nullptr || !core->input || kavrel::SessionIsStopped(core)) return false;
  // False as well when the input has no open connection (InitNetwork failed or was refused).
  return core->input->RequestMedia(requestText, requestTextLength, requestValue) == 0;
}

bool Kavrel::Start() {
  // A stopped session's assembly thread has ended: nothing would be assembled. Refused before
  // the pool is touched.
  if (core == nullptr || kavrel::SessionIsStopped(core) || !core->pool) return false;
  core->pool->running.store(true);  // stays set even when a later step fails
  if (!core->input || core->input->Start() != 0) return false;
  if (!core->assembler) return false;
  core->assembler->Begin();
  return true;
}

bool Kavrel::Stop() {
  if (core == nullptr) return false;
  core->stopped.store(true, std::memory_order_release);
  kavrel::StopSession(core);
  return true;
}

void Kavrel::SetNssProtocolVersion(std::int32_t version) {
  if (core != nullptr && core->input) core->input->SetProtocolVersion(version);
}

std::int32_t Kavrel::SetTCPRecordCB(std::int32_t flowUser, void* flowCallback, void* flowContext) {
  if (core == nullptr || !core->input || !core->assembler) return -100;
  // The stop cleared the assembly job's copy and ended the receive job: no event could come.
  if (kavrel::SessionIsStopped(core)) return -1;
  auto callback = reinterpret_cast<kavrel::FlowCallback>(flowCallback);
  core->input->SetRecordCallback(flowUser, callback, flowContext);
  core->assembler->SetFlowCallback(flowUser, callback, flowContext);
  return 0;
}
