// gateway/servers/webrtc/WhepSdp.h - what the WHEP routes read from a client: its SDP offer, its
// trickled ICE candidates (an SDP fragment), the If-Match of a PATCH and a Content-Type; and the
// one change the gateway makes to webrtcbin's answer.
//
// Plain code over text and GstSDPMessage: no element, no thread. Every input is the network's
// and hostile: sizes are bounded before anything is parsed, and a payload type, a count or a
// name from the peer is checked before it is used.
#pragma once

#include <gst/sdp/sdp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::gateway {

// An offer is a few kilobytes (a browser's, with every codec and candidate, some 6 KiB).
inline constexpr std::size_t kMaxOfferBytes = 32 * 1024;
// More m-lines than this is no viewer's offer: webrtcbin would make a transceiver for each.
inline constexpr unsigned kMaxOfferMedia = 16;
// The candidates one PATCH may carry (a browser trickles a few at a time).
inline constexpr std::size_t kMaxFragmentCandidates = 32;
// A line of a fragment longer than this is no candidate (they are about 100 characters).
inline constexpr std::size_t kMaxFragmentLine = 1024;

struct SdpMessageFree {
  void operator()(GstSDPMessage* sdp) const { gst_sdp_message_free(sdp); }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

// What the gateway takes from a client's offer.
struct WhepOffer {
  SdpMessagePtr sdp;
  // The offer's first video m-line, the one the gateway sends on: H.264 with
  // packetization-mode=1 (what rtph264pay sends), the first such payload type the offer lists.
  unsigned videoMline = 0;
  int payloadType = -1;
  std::string profileLevelId;  // that payload type's, as offered ("" when it has none)
  // Each m-line's a=mid ("" for none), by m-line index: a trickled candidate names its m-line so.
  std::vector<std::string> mids;
  // The client's ICE credentials (the video m-line's, else the session's): a fragment with others
  // asks for an ICE restart.
  std::string iceUfrag;
  std::string icePwd;
};

enum class OfferFault {
  kNone,
  kMalformed,  // not an SDP offer with media, too large, or a video m-line that does not receive
  kNoH264,     // a good offer without H.264 (packetization-mode=1) video to receive
};

// Reads a client's offer; on a fault *why says what is wrong with it.
OfferFault ReadWhepOffer(std::string_view text, WhepOffer* offer, std::string* why);

// The candidates of an application/trickle-ice-sdpfrag body.
struct TrickleCandidate {
  unsigned mline = 0;     // the offer's m-line the candidate's section names (a=mid)
  std::string candidate;  // "candidate:..." as webrtcbin's add-ice-candidate takes it
};
struct TrickleFragment {
  std::string iceUfrag;  // as the fragment gives them; "" when it does not
  std::string icePwd;
  std::vector<TrickleCandidate> candidates;
  bool endOfCandidates = false;
};

// Reads a fragment against the offer it belongs to; false with *why on a fault (a line that is
// not SDP, a candidate that is not one, an unknown mid, too many candidates).
bool ReadTrickleFragment(std::string_view text, const WhepOffer& offer, TrickleFragment* fragment,
                         std::string* why);

// How a request's If-Match stands to the entity-tag of a session's ICE session.
enum class IfMatch {
  kAbsent,   // no If-Match
  kMatches,  // one of its tags is etag (strong comparison)
  kAny,      // "*": the client asks for an ICE restart
  kFails,    // none is etag
};
IfMatch CheckIfMatch(std::string_view header, std::string_view etag);

// Whether a Content-Type header names the media type (its parameters aside, in any case).
bool IsMediaType(std::string_view contentType, std::string_view type);

// webrtcbin answers from the payloader's caps, which hold no profile-level-id before the
// stream's first frame: the answer's fmtp of the payload type gets the offer's, as an answerer
// of H.264 echoes it, so that the client matches the answer to what it offered.
void EchoProfileLevelId(GstSDPMessage* answer, const WhepOffer& offer);

}  // namespace kavrel::gateway
