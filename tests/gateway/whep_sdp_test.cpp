// tests/gateway/whep_sdp_test.cpp - what the WHEP routes read from a client (WhepSdp.h): the
// payload type and m-line an offer gives the gateway, the candidates a trickle fragment carries,
// If-Match and Content-Type; and the profile-level-id the answer echoes. Plain text in, fields
// out: no element, no socket.
#include "servers/webrtc/WhepSdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::gateway {
namespace {

// A browser's offer, cut down: audio first, then video whose first codec is VP8 and whose
// H.264 comes without packetization-mode (0) before the one with packetization-mode=1.
const std::string kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=ice-ufrag:sessUfrag\r\n"
    "a=ice-pwd:sessionPasswordOfTwentyTwo\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 104 106 127\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;profile-level-id=42001f\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(WhepSdp, BrowserOfferGivesTheVideoLineAndTheFirstH264WithPacketizationMode1) {
  WhepOffer offer;
  std::string why;
  ASSERT_EQ(ReadWhepOffer(kBrowserOffer, &offer, &why), OfferFault::kNone) << why;
  EXPECT_EQ(offer.videoMline, 1u);
  EXPECT_EQ(offer.payloadType, 106);
  EXPECT_EQ(offer.profileLevelId, "42e01f");
  EXPECT_EQ(offer.mids, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(offer.iceUfrag, "sessUfrag");  // the session's, the video line having none
  EXPECT_EQ(offer.icePwd, "sessionPasswordOfTwentyTwo");
  ASSERT_NE(offer.sdp, nullptr);
}

struct OfferCase {
  const char* name;
  std::string text;
  OfferFault fault;
  int payloadType;  // when kNone
};

TEST(WhepSdp, OffersAreReadOrRefusedForWhatTheySay) {
  std::string many = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < 17; ++i)
    many += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";
  const OfferCase kCases[] = {
      {"empty", "", OfferFault::kMalformed, -1},
      {"not SDP", "hello", OfferFault::kMalformed, -1},
      {"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", OfferFault::kMalformed, -1},
      {"too many m-lines", many, OfferFault::kMalformed, -1},
      {"too long", kBrowserOffer + std::string(kMaxOfferBytes, 'x'), OfferFault::kMalformed, -1},
      {"video that only sends",
       Replaced(kBrowserOffer, "a=mid:1\r\na=recvonly", "a=mid:1\r\na=sendonly"),
       OfferFault::kMalformed, -1},
      {"video inactive", Replaced(kBrowserOffer, "a=mid:1\r\na=recvonly", "a=mid:1\r\na=inactive"),
       OfferFault::kMalformed, -1},
      {"audio only", Replaced(kBrowserOffer, "m=video", "m=audio"), OfferFault::kNoH264, -1},
      {"no H.264 with packetization-mode=1",
       Replaced(Replaced(kBrowserOffer, "a=rtpmap:106 H264", "a=rtpmap:106 VP9"),
                "a=rtpmap:127 H264", "a=rtpmap:127 AV1"),
       OfferFault::kNoH264, -1},
      {"the encoding name in any case",
       Replaced(kBrowserOffer, "a=rtpmap:106 H264", "a=rtpmap:106 h264"), OfferFault::kNone, 106},
      {"a payload type out of range is no payload type",
       Replaced(Replaced(Replaced(kBrowserOffer, " 106 127\r\n", " 300 127\r\n"), "rtpmap:106",
                         "rtpmap:300"),
                "fmtp:106", "fmtp:300"),
       OfferFault::kNone, 127},
      {"a rejected video line is passed over",
       Replaced(kBrowserOffer, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n",
                "m=video 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"),
       OfferFault::kNone, 106},
  };
  for (const OfferCase& c : kCases) {
    WhepOffer offer;
    std::string why;
    EXPECT_EQ(ReadWhepOffer(c.text, &offer, &why), c.fault) << c.name << ": " << why;
    if (c.fault == OfferFault::kNone) {
      EXPECT_EQ(offer.payloadType, c.payloadType) << c.name;
    } else {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

TEST(WhepSdp, AnUnreadableProfileIsNotEchoed) {
  WhepOffer offer;
  std::string why;
  ASSERT_EQ(
      ReadWhepOffer(Replaced(kBrowserOffer, "profile-level-id=42e01f", "profile-level-id=42e0zz"),
                    &offer, &why),
      OfferFault::kNone)
      << why;
  EXPECT_EQ(offer.profileLevelId, "");
}

struct FragmentCase {
  const char* name;
  std::string text;
  bool good;
  std::vector<unsigned> mlines;  // of the candidates read, when good
};

TEST(WhepSdp, FragmentsGiveTheirCandidatesForTheMLinesTheyName) {
  WhepOffer offer;
  std::string why;
  ASSERT_EQ(ReadWhepOffer(kBrowserOffer, &offer, &why), OfferFault::kNone) << why;
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 106\r\na=mid:1\r\n";
  const std::string host = "a=candidate:1 1 udp 2122260223 192.0.2.1 61764 typ host\r\n";
  const std::string tcp =
      "a=candidate:2 1 TCP 1518280447 192.0.2.1 9 typ host tcptype active generation 0\r\n";
  std::string many = video;
  for (std::size_t i = 0; i <= kMaxFragmentCandidates; ++i) many += host;
  const FragmentCase kCases[] = {
      {"the first bundled line's", audio + host + tcp + "a=end-of-candidates\r\n", true, {0, 0}},
      {"each section its own", audio + host + video + host, true, {0, 1}},
      {"bare newlines",
       "m=audio 9 X 111\na=mid:0\n" + host.substr(0, host.size() - 2) + "\n",
       true,
       {0}},
      {"a section without mid is the video's", "m=video 9 X 106\r\n" + host, true, {1}},
      {"credentials alone",
       "a=ice-ufrag:sessUfrag\r\na=ice-pwd:sessionPasswordOfTwentyTwo\r\n",
       true,
       {}},
      {"other attributes pass", "a=ice-options:trickle\r\n" + audio + host, true, {0}},
      {"a candidate before any m=", host + audio, false, {}},
      {"an unknown mid", "m=audio 9 X 111\r\na=mid:7\r\n" + host, false, {}},
      {"a mid before any m=", "a=mid:0\r\n" + audio + host, false, {}},
      {"not SDP", "hello\r\n", false, {}},
      {"a session line", "v=0\r\n" + audio + host, false, {}},
      {"a cut candidate", audio + "a=candidate:1 1 udp 2122260223 192.0.2.1\r\n", false, {}},
      {"no typ", audio + "a=candidate:1 1 udp 2122260223 192.0.2.1 61764 kind host\r\n", false, {}},
      {"a port too large", audio + "a=candidate:1 1 udp 1 192.0.2.1 65536 typ host\r\n", false, {}},
      {"a component of 0", audio + "a=candidate:1 0 udp 1 192.0.2.1 5000 typ host\r\n", false, {}},
      {"another transport",
       audio + "a=candidate:1 1 sctp 1 192.0.2.1 5000 typ host\r\n",
       false,
       {}},
      {"a NUL byte",
       audio + "a=candidate:1 1 udp 1 192.0.2.1 5000 typ ho" + std::string(1, '\0') + "st\r\n",
       false,
       {}},
      {"a line too long",
       audio + "a=candidate:1 1 udp 1 192.0.2.1 5000 typ host " +
           std::string(kMaxFragmentLine, 'x') + "\r\n",
       false,
       {}},
      {"too many candidates", many, false, {}},
  };
  for (const FragmentCase& c : kCases) {
    TrickleFragment fragment;
    std::string why;
    ASSERT_EQ(ReadTrickleFragment(c.text, offer, &fragment, &why), c.good) << c.name << ": " << why;
    if (!c.good) {
      EXPECT_FALSE(why.empty()) << c.name;
      continue;
    }
    std::vector<unsigned> mlines;
    for (const TrickleCandidate& candidate : fragment.candidates) {
      mlines.push_back(candidate.mline);
      EXPECT_EQ(candidate.candidate.rfind("candidate:", 0), 0u) << c.name;
    }
    EXPECT_EQ(mlines, c.mlines) << c.name;
  }
}

TEST(WhepSdp, FragmentTellsTheCredentialsItCarries) {
  WhepOffer offer;
  std::string why;
  ASSERT_EQ(ReadWhepOffer(kBrowserOffer, &offer, &why), OfferFault::kNone) << why;
  TrickleFragment fragment;
  ASSERT_TRUE(
      ReadTrickleFragment("a=ice-ufrag:other\r\na=ice-pwd:otherPassword\r\n"
                          "a=end-of-candidates\r\n",
                          offer, &fragment, &why))
      << why;
  EXPECT_EQ(fragment.iceUfrag, "other");
  EXPECT_EQ(fragment.icePwd, "otherPassword");
  EXPECT_TRUE(fragment.endOfCandidates);
}

TEST(WhepSdp, IfMatchIsComparedStrongly) {
  struct {
    const char* header;
    IfMatch result;
  } const kCases[] = {
      {"", IfMatch::kAbsent},
      {"  ", IfMatch::kAbsent},
      {"*", IfMatch::kAny},
      {"\"abc\"", IfMatch::kMatches},
      {" \"x\", \"abc\" ", IfMatch::kMatches},
      {"W/\"abc\"", IfMatch::kFails},  // a weak tag never matches If-Match
      {"abc", IfMatch::kFails},
      {"\"abcd\"", IfMatch::kFails},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CheckIfMatch(c.header, "\"abc\""), c.result) << "If-Match: " << c.header;
  }
}

TEST(WhepSdp, MediaTypesAreComparedWithoutTheirParameters) {
  EXPECT_TRUE(IsMediaType("application/sdp", "application/sdp"));
  EXPECT_TRUE(IsMediaType("Application/SDP; charset=utf-8", "application/sdp"));
  EXPECT_TRUE(IsMediaType(" application/sdp ", "application/sdp"));
  EXPECT_FALSE(IsMediaType("application/sdpx", "application/sdp"));
  EXPECT_FALSE(IsMediaType("", "application/sdp"));
  EXPECT_FALSE(IsMediaType("application/json", "application/sdp"));
}

struct EchoCase {
  const char* name;
  std::string answerFmtp;  // the answer's video attributes after the rtpmap, "" for none
  std::string wanted;      // the fmtp of payload type 106 after the echo
};

TEST(WhepSdp, TheAnswerEchoesTheOfferedProfileWhereItHasNone) {
  WhepOffer offer;
  std::string why;
  ASSERT_EQ(ReadWhepOffer(kBrowserOffer, &offer, &why), OfferFault::kNone) << why;
  const EchoCase kCases[] = {
      {"added to webrtcbin's fmtp", "a=fmtp:106 packetization-mode=1\r\n",
       "106 packetization-mode=1;profile-level-id=42e01f"},
      {"a profile the answer has is kept",
       "a=fmtp:106 packetization-mode=1;profile-level-id=640028\r\n",
       "106 packetization-mode=1;profile-level-id=640028"},
      {"an fmtp of its own without one", "", "106 packetization-mode=1;profile-level-id=42e01f"},
  };
  for (const EchoCase& c : kCases) {
    const std::string text =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 106\r\na=mid:1\r\na=rtpmap:106 H264/90000\r\n" +
        c.answerFmtp;
    GstSDPMessage* answer = nullptr;
    gst_sdp_message_new(&answer);
    SdpMessagePtr owned(answer);
    ASSERT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                           static_cast<guint>(text.size()), answer),
              GST_SDP_OK);
    EchoProfileLevelId(answer, offer);
    const GstSDPMedia* video = gst_sdp_message_get_media(answer, 1);
    const char* fmtp = gst_sdp_media_get_attribute_val(video, "fmtp");
    ASSERT_NE(fmtp, nullptr) << c.name;
    EXPECT_EQ(std::string(fmtp), c.wanted) << c.name;
    EXPECT_EQ(gst_sdp_media_get_attribute_val_n(video, "fmtp", 1), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace kavrel::gateway
