// gateway/servers/webrtc/WebRtcViewer.h - one WebRTC viewer's media: a pipeline from the camera's
// feed to a webrtcbin, the negotiation steps the service asks of it, and what webrtcbin's
// threads report back.
//
//   appsrc is-live=true format=time do-timestamp=true (leaky, kQueueFrames) !
//     h264parse config-interval=-1 ! rtph264pay config-interval=-1 aggregate-mode=zero-latency
//     pt=PT ! application/x-rtp,media=video,encoding-name=H264,payload=PT,clock-rate=90000 !
//     webrtcbin bundle-policy=max-bundle latency=0
//
// PT is the client's (WhepOffer::payloadType). webrtcbin answers from the payloader's caps as
// they are before any frame, so that the answer never depends on the stream's profile; no frame
// enters the pipeline until the peer is connected (ICE and DTLS: what came before would be
// dropped by webrtcbin and leave the peer's decoder without its reference frames), and then from
// the next key frame on (and again at a key frame after the camera's session was rebuilt).
//
// The candidates are on the listen address when it is one address (127.0.0.1: loopback only,
// which libnice leaves out unless told), on the host's addresses when it is a wildcard. ICE
// keepalives are checks the peer must answer, so that a peer gone without a word fails ICE.
//
// Threads: construct, call and destroy on the main loop's thread. Every step answers through
// the Notify given at construction, called on webrtcbin's, the bus's or the camera's streaming
// thread: it hands the event to the main loop and returns, and the main loop reads the result
// here. A Notify may still come while Stop runs (a step webrtcbin gives up) or just after it (a
// frame already being handed over): its receiver takes an event of a viewer it no longer holds
// as nothing.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/FrameFeed.h"

namespace kavrel::gateway {

class WebRtcViewer {
 public:
  enum class Event {
    kFrameSeen,      // the feed handed the viewer its first H.264 frame: the camera sends
    kRemoteSet,      // set-remote-description is done (StepFailure says whether it failed)
    kAnswerMade,     // create-answer is done (likewise)
    kLocalSet,       // set-local-description is done (likewise)
    kGathered,       // ICE gathering is complete: the local description has every candidate
    kIceChanged,     // the ICE connection state changed (iceState)
    kPipelineError,  // the pipeline erred (PipelineFailure)
  };
  using Notify = std::function<void(Event)>;

  explicit WebRtcViewer(Notify notify);
  ~WebRtcViewer();  // Stop
  WebRtcViewer(const WebRtcViewer&) = delete;
  WebRtcViewer& operator=(const WebRtcViewer&) = delete;

  // Builds the pipeline for payload type pt (0 to 127) and plays it; false with *error if it
  // does not start. listenAddress: the gateway's, for the ICE candidates.
  bool Start(int pt, const std::string& listenAddress, std::string* error);
  // What the camera set adds to and removes from the camera's feed.
  std::shared_ptr<WebViewer> feedSide() const;

  // The negotiation, one step after the other, each answered by its Event: the client's offer
  // (copied), then the answer to it, then the answer as the local description.
  void SetRemoteOffer(const GstSDPMessage* offer);
  void CreateAnswer();
  void SetLocalAnswer();
  // The failure of the last step ("" when it succeeded); the pipeline's error.
  std::string StepFailure() const;
  std::string PipelineFailure() const;
  // A copy of the local description (nullptr before there is one); the caller frees it.
  GstSDPMessage* CopyLocalDescription() const;

  // A candidate of the peer's, for the offer's m-line mline (webrtcbin's add-ice-candidate).
  void AddRemoteCandidate(unsigned mline, const std::string& candidate);
  // GstWebRTCICEConnectionState, as last reported; any thread.
  int iceState() const;
  // The video bytes sent once the peer was connected; any thread.
  std::uint64_t bytesSent() const;

  // The pipeline to NULL and freed. The caller has removed feedSide() from the feed first.
  // Idempotent.
  void Stop();

  struct Shared;  // what the signals' threads and the main loop share

 private:
  void ConfigureIce(const std::string& listenAddress);
  void ConnectSignals();

  std::shared_ptr<Shared> shared_;
  GstElement* pipeline_ = nullptr;  // owned
  GstElement* webrtc_ = nullptr;    // a reference
  std::shared_ptr<WebViewer> feedSide_;
};

// Whether a GstWebRTCICEConnectionState is connected or completed.
bool IceConnected(int state);

}  // namespace kavrel::gateway
