// gateway/servers/webrtc/WhepSdp.cpp - see WhepSdp.h.
#include "servers/webrtc/WhepSdp.h"

#include <glib.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace kavrel::gateway {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A whole decimal number in [low, high], nothing around it.
bool ReadNumber(std::string_view text, unsigned low, unsigned high, unsigned* value) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  if (number < low || number > high) return false;
  *value = number;
  return true;
}

// The value of "a=KEY:PT VALUE" for payload type pt among a media's attributes of key, or
// nullptr. (rtpmap and fmtp values start with the payload type and one space.)
const char* ValueForPayload(const GstSDPMedia* media, const char* key, unsigned pt) {
  const std::string prefix = std::to_string(pt) + " ";
  for (guint i = 0;; ++i) {
    const char* value = gst_sdp_media_get_attribute_val_n(media, key, i);
    if (value == nullptr) return nullptr;
    if (StartsWith(value, prefix)) return value + prefix.size();
  }
}

// The value of one parameter of an fmtp's "k1=v1;k2=v2"; "" when it is not there.
std::string FmtpParameter(std::string_view parameters, std::string_view name) {
  while (!parameters.empty()) {
    const std::size_t end = parameters.find(';');
    const std::string_view item = parameters.substr(0, end);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos && SameText(Trim(item.substr(0, equals)), name)) {
      return std::string(Trim(item.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    parameters.remove_prefix(end + 1);
  }
  return "";
}

bool IsHex(std::string_view text) {
  for (const char c : text) {
    if (!g_ascii_isxdigit(c)) return false;
  }
  return true;
}

// The first payload type of media that is H.264 at 90 kHz with packetization-mode=1; -1 if none.
int H264Payload(const GstSDPMedia* media, std::string* profileLevelId) {
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    unsigned pt = 0;
    const char* format = gst_sdp_media_get_format(media, i);
    if (format == nullptr || !ReadNumber(format, 0, 127, &pt)) continue;
    const char* rtpmap = ValueForPayload(media, "rtpmap", pt);
    if (rtpmap == nullptr || !SameText(Trim(rtpmap), "H264/90000")) continue;
    const char* fmtp = ValueForPayload(media, "fmtp", pt);
    if (fmtp == nullptr || FmtpParameter(fmtp, "packetization-mode") != "1") continue;
    const std::string profile = FmtpParameter(fmtp, "profile-level-id");
    *profileLevelId = profile.size() == 6 && IsHex(profile) ? profile : "";
    return static_cast<int>(pt);
  }
  return -1;
}

bool Receives(const GstSDPMedia* media) {
  return gst_sdp_media_get_attribute_val(media, "sendonly") == nullptr &&
         gst_sdp_media_get_attribute_val(media, "inactive") == nullptr;
}

std::string AttributeOr(const GstSDPMedia* media, const GstSDPMessage* sdp, const char* key) {
  if (const char* value = gst_sdp_media_get_attribute_val(media, key)) return value;
  if (const char* value = gst_sdp_message_get_attribute_val(sdp, key)) return value;
  return "";
}

// "candidate:FOUNDATION COMPONENT TRANSPORT PRIORITY ADDRESS PORT typ TYPE ..." (RFC 8839), in
// printable ASCII: what libnice's parser is given is at least of that shape.
bool LooksLikeCandidate(std::string_view text) {
  if (!StartsWith(text, "candidate:")) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  while (!rest.empty() && fields.size() < 8) {
    const std::size_t space = rest.find(' ');
    if (space != 0) fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  unsigned component = 0, port = 0;
  return fields.size() == 8 && fields[0].size() > std::strlen("candidate:") &&
         ReadNumber(fields[1], 1, 256, &component) &&
         (SameText(fields[2], "udp") || SameText(fields[2], "tcp")) &&
         ReadNumber(fields[5], 0, 65535, &port) && fields[6] == "typ" && !fields[7].empty();
}

bool Printable(std::string_view line) {
  for (const char c : line) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

OfferFault ReadWhepOffer(std::string_view text, WhepOffer* offer, std::string* why) {
  if (text.size() > kMaxOfferBytes) {
    *why = "an offer of more than " + std::to_string(kMaxOfferBytes) + " bytes";
    return OfferFault::kMalformed;
  }
  // GStreamer's parser takes nearly anything: an offer starts as SDP does.
  if (!StartsWith(text, "v=0")) {
    *why = "the body is not SDP (it must begin with v=0)";
    return OfferFault::kMalformed;
  }
  GstSDPMessage* parsed = nullptr;
  gst_sdp_message_new(&parsed);
  SdpMessagePtr sdp(parsed);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                   static_cast<guint>(text.size()), sdp.get()) != GST_SDP_OK) {
    *why = "the SDP does not parse";
    return OfferFault::kMalformed;
  }
  const guint medias = gst_sdp_message_medias_len(sdp.get());
  if (medias == 0 || medias > kMaxOfferMedia) {
    *why = "an offer has 1 to " + std::to_string(kMaxOfferMedia) + " m-lines, this one " +
           std::to_string(medias);
    return OfferFault::kMalformed;
  }
  offer->mids.clear();
  bool found = false;
  for (guint i = 0; i < medias; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), i);
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    offer->mids.emplace_back(mid != nullptr ? mid : "");
    const char* kind = gst_sdp_media_get_media(media);
    if (found || kind == nullptr || std::strcmp(kind, "video") != 0 ||
        gst_sdp_media_get_port(media) == 0) {
      continue;
    }
    found = true;
    if (!Receives(media)) {
      *why = "the offer's video does not receive (sendonly or inactive)";
      return OfferFault::kMalformed;
    }
    offer->videoMline = i;
    offer->payloadType = H264Payload(media, &offer->profileLevelId);
    offer->iceUfrag = AttributeOr(media, sdp.get(), "ice-ufrag");
    offer->icePwd = AttributeOr(media, sdp.get(), "ice-pwd");
  }
  if (!found || offer->payloadType < 0) {
    *why =
        "the offer receives no H.264 video with packetization-mode=1, which is all the "
        "gateway sends";
    return OfferFault::kNoH264;
  }
  offer->sdp = std::move(sdp);
  return OfferFault::kNone;
}

bool ReadTrickleFragment(std::string_view text, const WhepOffer& offer, TrickleFragment* fragment,
                         std::string* why) {
  *fragment = TrickleFragment{};
  bool inMedia = false;
  // The m-line of the section being read: its a=mid's, else the video m-line (which carries
  // the bundle's one transport).
  unsigned mline = offer.videoMline;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.size() > kMaxFragmentLine || !Printable(line) || line.size() < 2 || line[1] != '=' ||
        (line[0] != 'a' && line[0] != 'm')) {
      *why = "not a line of an SDP fragment: \"" + std::string(line.substr(0, 80)) + "\"";
      return false;
    }
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      inMedia = true;
      mline = offer.videoMline;
    } else if (StartsWith(value, "mid:")) {
      const std::string_view mid = value.substr(4);
      bool known = false;
      for (unsigned i = 0; i < offer.mids.size() && !known; ++i) {
        if (!offer.mids[i].empty() && offer.mids[i] == mid) {
          mline = i;
          known = true;
        }
      }
      if (!known || !inMedia) {
        *why = "a=mid:" + std::string(mid.substr(0, 80)) + " names no m-line of the offer";
        return false;
      }
    } else if (StartsWith(value, "ice-ufrag:")) {
      fragment->iceUfrag = std::string(value.substr(10));
    } else if (StartsWith(value, "ice-pwd:")) {
      fragment->icePwd = std::string(value.substr(8));
    } else if (StartsWith(value, "candidate:")) {
      if (!inMedia || !LooksLikeCandidate(value)) {
        *why = inMedia ? "not an ICE candidate: \"" + std::string(value.substr(0, 80)) + "\""
                       : "a candidate before any m= line";
        return false;
      }
      if (fragment->candidates.size() == kMaxFragmentCandidates) {
        *why = "more than " + std::to_string(kMaxFragmentCandidates) + " candidates";
        return false;
      }
      fragment->candidates.push_back(TrickleCandidate{mline, std::string(value)});
    } else if (value == "end-of-candidates") {
      fragment->endOfCandidates = true;
    }
    // Other attributes (ice-options, group) say nothing the gateway acts on.
  }
  return true;
}

IfMatch CheckIfMatch(std::string_view header, std::string_view etag) {
  header = Trim(header);
  if (header.empty()) return IfMatch::kAbsent;
  if (header == "*") return IfMatch::kAny;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    if (Trim(header.substr(0, comma)) == etag) return IfMatch::kMatches;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return IfMatch::kFails;
}

bool IsMediaType(std::string_view contentType, std::string_view type) {
  return SameText(Trim(contentType.substr(0, contentType.find(';'))), type);
}

void EchoProfileLevelId(GstSDPMessage* answer, const WhepOffer& offer) {
  if (offer.profileLevelId.empty() || offer.videoMline >= gst_sdp_message_medias_len(answer)) {
    return;
  }
  GstSDPMedia* media =
      const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, offer.videoMline));
  const std::string prefix = std::to_string(offer.payloadType) + " ";
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (std::strcmp(attribute->key, "fmtp") != 0 || attribute->value == nullptr ||
        !StartsWith(attribute->value, prefix)) {
      continue;
    }
    if (!FmtpParameter(attribute->value + prefix.size(), "profile-level-id").empty()) return;
    GstSDPAttribute changed;
    const std::string value =
        std::string(attribute->value) + ";profile-level-id=" + offer.profileLevelId;
    gst_sdp_attribute_set(&changed, "fmtp", value.c_str());
    gst_sdp_media_replace_attribute(media, i, &changed);  // takes changed's strings
    return;
  }
  const std::string value =
      prefix + "packetization-mode=1;profile-level-id=" + offer.profileLevelId;
  gst_sdp_media_add_attribute(media, "fmtp", value.c_str());
}

}  // namespace kavrel::gateway
