// transport/GE_Input.cpp - the network input of one session.
#include "transport/GE_Input.h"

#include <cstring>
#include <system_error>

#include "assembly/BufferPool.h"
#include "assembly/JobThread.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "transport/ControlMessages.h"
#include "transport/RPTCPConnection.h"
#include "transport/RepeatTimer.h"
#include "transport/RevNetWorkData.h"
#include "transport/TCPConnection.h"
#include "transport/UDPConnection.h"

namespace kavrel {

// Carries one session's traffic: Open connects one of three transports and launches a receive job
// on it, and Start tells that job to begin. RequestMedia then sends the media request and picks
// the sender that repeats it, either a keep-alive thread on the same connection or a heartbeat on
// its own socket. Requests and keep-alives both pass through Send, which takes sendLock_ around
// activeConnection_, a plain pointer into whichever connection Open made. Open has to succeed
// first, and Stop closes the connection for good.
GE_Input::GE_Input() = default;

// Users go before what they use: the senders and the receive thread end first, then the job
// holding the raw connection pointer goes, then the connections.
GE_Input::~GE_Input() {
  try {
    Stop();
    if (receiveThread_) receiveThread_->StopAndWait();
    receiveThread_.reset();
    receiveJob_.reset();
    activeConnection_ = nullptr;
    udpConnection_.reset();
    tcpConnection_.reset();
    rpConnection_.reset();
    pool_ = nullptr;
  } catch (...) {
    // Teardown never throws.
  }
}

// A nonzero tcpStream wins over transportMode. After a failed Connect activeConnection_ is still
// null, so Open may be tried again; once the job exists, even a failed thread launch blocks
// another Open.
std::int32_t GE_Input::Open(BufferPool* pool, const char* address, std::int32_t remotePort,
                            std::int32_t localPort, std::uint8_t tcpStream,
                            std::int32_t transportMode) {
  if (pool == nullptr || address == nullptr) return -1;
  if (activeConnection_ != nullptr || receiveJob_) return -1;  // opened once per input
  pool_ = pool;
  tcpStream_ = tcpStream;
  transportMode_ = transportMode;

  try {
    if (tcpStream != 0) {
      tcpConnection_ = std::make_unique<TCPConnection>(address, remotePort, localPort);
      if (!tcpConnection_->Connect()) return -1;
      activeConnection_ = tcpConnection_.get();
    } else if (transportMode == kPrefixedTransport) {
      rpConnection_ = std::make_unique<RPTCPConnection>(address, remotePort, localPort);
      if (!rpConnection_->Connect()) return -1;
      activeConnection_ = rpConnection_.get();
    } else {
      udpConnection_ = std::make_unique<UDPConnection>(address, remotePort, localPort);
      if (!udpConnection_->Connect()) return -1;
      activeConnection_ = udpConnection_.get();
    }
    receiveJob_ =
        std::make_unique<RevNetWorkData>(activeConnection_, pool, tcpStream, transportMode);
    receiveThread_ = JobThread::Launch(receiveJob_.get());
    if (!receiveThread_) return -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }

  // Reached only on success; the copy leaves the last byte zero, and RequestMedia parses it for
  // the heartbeat.
  std::memset(address_, 0, sizeof address_);
  std::strncpy(address_, address, sizeof address_ - 1);
  remotePort_ = remotePort;
  return 0;
}

std::int32_t GE_Input::Start() {
  if (!receiveJob_) return -1;
  receiveJob_->Begin();
  return 0;
}

// The repeating senders end before the close, so no keep-alive is sent on a closed connection.
// activeConnection_ stays set, so a second Stop closes again and also returns 0, whatever Close
// reports.
std::int32_t GE_Input::Stop() {
  heartbeat_.StopSending();
  StopKeepAlive();
  if (activeConnection_ != nullptr) {
    // The receive job is not stopped here: its next read on the closed socket fails (TCP and
    // length-prefixed) or finds nothing until the input is destroyed (UDP).
    activeConnection_->Close();
    return 0;
  }
  if (receiveJob_) {
    receiveJob_->Stop();
    return 0;
  }
  return -1;
}

std::int32_t GE_Input::Send(const std::uint8_t* data, std::int32_t length) {
  BaseConnection* connection = activeConnection_;
  if (connection == nullptr) return -1;
  // The caller and the keep-alive thread both send here; the lock keeps one message's bytes from
  // mixing with another's on a byte stream.
  platform::MutexLock lock(sendLock_);
  return connection->Send(data, length) >= 0 ? 0 : -1;
}

// Returns 0 even when every attempt failed; only requestSent_ records the outcome.
std::int32_t GE_Input::RequestMedia(const char* text, std::uint32_t length, std::uint32_t value) {
  std::uint8_t message[RequestMessage::kSize];
  // Compared while still unsigned: a length of 0xFFFFFFFF is cut to kTextSize instead of turning
  // into -1.
  const std::int32_t textLength = length > RequestMessage::kTextSize
                                      ? static_cast<std::int32_t>(RequestMessage::kTextSize)
                                      : static_cast<std::int32_t>(length);
  RequestMessage::BuildMediaRequest(message, text, textLength, value, tcpStream_,
                                    protocolVersion_.load(std::memory_order_relaxed));
  requestSent_.store(false, std::memory_order_relaxed);
  for (std::int32_t attempt = 0; attempt < kRequestAttempts; ++attempt) {
    const bool sent = Send(message, static_cast<std::int32_t>(RequestMessage::kSize)) == 0;
    if (sent) requestSent_.store(true, std::memory_order_relaxed);
    // The pause follows a successful attempt too, so a failure and then a success cost two pauses.
    platform::SleepMs(kRequestPauseMs);
    if (sent) break;
  }

  // The repeating sender starts whether or not an attempt went out.
  const bool udp = tcpStream_ == 0 && transportMode_ != kPrefixedTransport;
  const bool prefixed = tcpStream_ == 0 && transportMode_ == kPrefixedTransport;
  // The version is loaded again, so a change during the pauses counts. With tcpStream_ 1 and a
  // version below kKeepAliveProtocol, neither sender starts.
  if (prefixed ||
      (tcpStream_ == 1 && protocolVersion_.load(std::memory_order_relaxed) >= kKeepAliveProtocol)) {
    StartKeepAlive(value, text);
  } else if (udp || tcpStream_ > 1) {
    std::uint32_t serverIp = 0;
    platform::ParseIpv4(address_, &serverIp);
    heartbeat_.StartSending(serverIp, remotePort_, text, value);
  }
  return 0;
}

// Silently ignored before Open and when tcpStream_ is 0, which includes the length-prefixed
// transport.
void GE_Input::SetRecordCallback(std::int32_t user, FlowCallback callback, void* context) {
  if (tcpStream_ == 0 || !receiveJob_) return;
  receiveJob_->SetFlowCallback(user, callback, context);
}

// True may also mean an earlier thread, even one whose loop has ended, still holds its old text
// and value; StopKeepAlive must join it before new ones take effect.
bool GE_Input::StartKeepAlive(std::uint32_t value, const char* text) {
  if (text == nullptr) return false;
  // Never more than one keep-alive thread: a running one is left as it is.
  if (keepAliveThread_.joinable()) return true;
  keepAliveValue_ = value;
  RequestMessage::CopyKeepAliveText(keepAliveText_, text);
  // Set before the thread exists, since a loop that found the flag false could end at once.
  keepAliveRunning_.store(true, std::memory_order_release);
  try {
    keepAliveThread_ = std::thread([this] { KeepAliveLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Clearing the flag lets the loop end; joining first could wait forever while sends succeed.
void GE_Input::StopKeepAlive() {
  if (!keepAliveThread_.joinable()) return;
  keepAliveRunning_.store(false, std::memory_order_release);
  keepAliveThread_.join();
}

std::int32_t GE_Input::KeepAliveLoop() {
  // A failed send ends the thread; the flag and the handle stay until StopKeepAlive.
  return RepeatTimer::Run(keepAliveRunning_, [this] {
    std::uint8_t message[RequestMessage::kSize];
    RequestMessage::BuildKeepAlive(message, keepAliveText_, keepAliveValue_);
    return Send(message, static_cast<std::int32_t>(RequestMessage::kSize)) == 0;
  });
}

// False for every tcpStream_ other than 1, so there it says nothing about whether data is
// arriving.
bool GE_Input::CheckReceiveProgress() {
  if (!receiveJob_ || tcpStream_ != 1) return false;
  return receiveJob_->TakeReadProgress();
}

}  // namespace kavrel
