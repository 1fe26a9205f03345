// interface/SessionControl.cpp - building, connecting, starting, stopping and tearing down a
// session.
//
// InitModel makes the stream's pipeline, InitNetwork connects it, Start runs its threads; the
// teardown ends every thread before anything it uses is freed.
#include <new>
#include <thread>

#include "delivery/VardoBinding.h"
#include "interface/Session.h"
#include "log/Log.h"
#include "transport/NetworkArguments.h"
#include "wire/ResultCodes.h"
#include "wire/Transport.h"

using kavrel::kDone;
using kavrel::kFailed;
using kavrel::kNoSession;

namespace kavrel {

// The one place that orders the teardown: the pipeline's threads end before the player
// instance they feed is released.
void ReleaseComponents(Session* core) noexcept {
  if (core == nullptr) return;
  try {
    core->pipeline.reset();
    if (core->playerInstance != 0) {
      Player().ReleaseInstance(core->playerInstance);
      core->playerInstance = 0;
    }
  } catch (...) {
    // Teardown never throws.
  }
}

void TearDownSession(Session* core) noexcept {
  if (core == nullptr) return;
  if (core->pipeline && core->pipeline->RunsOnOwnThread()) {
    // The last reference went from one of the session's own callbacks: the teardown joins the
    // very thread this runs on, so it is done by a thread of its own once the callback has
    // returned. The stream stops now; nothing more is delivered.
    core->stopped.store(true, std::memory_order_release);
    core->pipeline->Stop();
    try {
      std::thread([core] { TearDownSession(core); }).detach();
      return;
    } catch (...) {
      // No thread: the session is left behind rather than freed under the running callback.
      log::WriteLog(
          "The last reference of a session was dropped from its own callback and no "
          "thread could tear it down: it is left behind");
      return;
    }
  }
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
    // Called from one of the session's own callbacks, the rebuild would free the thread and the
    // hand-off the callback runs in: refused.
    if (core->pipeline && core->pipeline->RunsOnOwnThread()) {
      kavrel::log::WriteLog("InitModel: refused from a callback of the same session");
      return false;
    }
    // A second InitModel builds a new pipeline; the first goes, its threads joined and its
    // player instance released.
    kavrel::ReleaseComponents(core);
  }
  core->stopped.store(false, std::memory_order_release);
  core->counters.Reset();
  core->pipeline.reset(new (std::nothrow) kavrel::StreamPipeline(&core->counters));
  if (!core->pipeline) return false;
  kavrel::FrameDelivery& delivery = core->pipeline->delivery();
  if (usePlayer) {
    core->playerInstance = kavrel::Player().CreateInstance(static_cast<std::int32_t>(playerArg1),
                                                           static_cast<std::int32_t>(playerArg2));
    if (core->playerInstance == 0) return false;
    delivery.playerInstance = core->playerInstance;
    delivery.mode = kavrel::DeliveryMode::kPlayer;
    return true;
  }
  delivery.mode = kavrel::DeliveryMode::kCallback;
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
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr) return false;
  // A session connects once: a second InitNetwork would leave the first connection behind.
  if (pipeline->connected()) return false;
  try {
    return pipeline->Connect(serverAddress, remotePort, localPort,
                             kavrel::ChooseTransport(tcpStream, transportMode), tcpStream);
  } catch (...) {
    return false;
  }
}

bool Kavrel::RemoteMediaRequery(const char* requestText, std::uint32_t requestTextLength,
                                std::uint32_t requestValue) {
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr || kavrel::SessionIsStopped(core)) return false;
  // False as well when there is no open connection (InitNetwork failed or was refused).
  return pipeline->RequestMedia(requestText, requestTextLength, requestValue);
}

bool Kavrel::Start() {
  // A stopped session's threads have ended: nothing would be assembled.
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr || kavrel::SessionIsStopped(core)) return false;
  return pipeline->Start();
}

bool Kavrel::Stop() {
  if (core == nullptr) return false;
  core->stopped.store(true, std::memory_order_release);
  core->counters.MarkStopped();
  if (kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core)) pipeline->Stop();
  return true;
}

void Kavrel::SetNssProtocolVersion(std::int32_t version) {
  if (kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core)) {
    pipeline->SetProtocolVersion(version);
  }
}

std::int32_t Kavrel::SetTCPRecordCB(std::int32_t flowUser, void* flowCallback, void* flowContext) {
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr) return kNoSession;
  // The stop ended both threads: no event could come.
  if (kavrel::SessionIsStopped(core)) return kFailed;
  pipeline->SetFlowCallback(flowUser, reinterpret_cast<kavrel::FlowCallback>(flowCallback),
                            flowContext);
  return kDone;
}

bool Kavrel::SetDeliveryOnReceiveThread(bool onReceiveThread) {
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr || kavrel::SessionIsStopped(core)) return false;
  return pipeline->SetDeliveryOnReceiveThread(onReceiveThread);
}
