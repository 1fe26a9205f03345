// wire/ControlMessages.cpp - filling the request and audio messages byte by byte.
#include "wire/ControlMessages.h"

#include <cstring>

#include "platform/Clock.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

// Everything but the text and the two flag bytes.
void FillRequestFrame(std::uint8_t* out, std::uint32_t requestValue) {
  // Clearing all 40 bytes first is what pads a short text with zeros and leaves the keep-alive's
  // flag bytes 0, so the builders must call this before they write text or flags.
  std::memset(out, 0, RequestMessage::kSize);
  StoreU16(out, kMessageHeaderTag);
  StoreU16(out + 2, RequestMessage::kType);
  StoreU16(out + 4, static_cast<std::uint16_t>(platform::TickCount() & 0xFFFF));
  StoreU16(out + 6, static_cast<std::uint16_t>(RequestMessage::kSize));
  StoreU32(out + RequestMessage::kValueOffset, requestValue);
}

// The scan stops after 20 bytes, so text without a zero yields 20 and the copy ends at byte 27,
// just ahead of the request value.
std::size_t TextUpToZero(const char* text) {
  return text == nullptr ? 0 : ::strnlen(text, RequestMessage::kTextSize);
}

}  // namespace

void RequestMessage::BuildMediaRequest(std::uint8_t* out, const char* text, std::int32_t textLength,
                                       std::uint32_t requestValue, std::uint8_t tcpStream,
                                       std::int32_t protocolVersion) {
  FillRequestFrame(out, requestValue);
  if (text != nullptr && textLength > 0) {
    // The cast is sound only because lengths of 0 or less were turned away above; a negative one
    // would become huge and copy 20 bytes. A length of 25 also copies 20.
    std::size_t count = static_cast<std::size_t>(textLength) < kTextSize
                            ? static_cast<std::size_t>(textLength)
                            : kTextSize;
    std::memcpy(out + kTextOffset, text, count);
  }
  out[kStreamFlagOffset] = tcpStream;
  out[kExtendedFlagOffset] =
      (tcpStream == 1 && protocolVersion >= kExtendedProtocolVersion) ? 1 : 0;
}

void RequestMessage::BuildKeepAlive(std::uint8_t* out, const char* text,
                                    std::uint32_t requestValue) {
  FillRequestFrame(out, requestValue);
  std::size_t count = TextUpToZero(text);
  if (count > 0) std::memcpy(out + kTextOffset, text, count);
}

std::size_t RequestMessage::CopyKeepAliveText(char (&field)[kTextSize + 1], const char* text,
                                              std::uint32_t textLength) {
  // The field has 21 bytes and at most 20 are copied, so its last byte stays zero and
  // BuildKeepAlive later finds the same end.
  std::memset(field, 0, sizeof field);
  if (text == nullptr) return 0;
  const std::size_t limit = textLength < kTextSize ? textLength : kTextSize;
  const std::size_t count = ::strnlen(text, limit);
  if (count > 0) std::memcpy(field, text, count);
  return count;
}

std::int32_t AudioMessage::Build(std::uint8_t* out, std::size_t outSize,
                                 const std::uint8_t* payload, std::size_t payloadLength,
                                 std::uint16_t sequence, std::uint8_t audioTag,
                                 std::uint16_t blockRate, std::uint16_t audioInfoA,
                                 std::uint16_t audioInfoB) {
  // The payload limit is tested before the sum, so the addition cannot wrap, and the largest
  // message, 1399 bytes, fits the 16-bit length field.
  if (out == nullptr || payloadLength > kMaxPayload || outSize < kHeaderSize + payloadLength ||
      (payload == nullptr && payloadLength > 0)) {
    return -1;
  }
  std::memset(out, 0, kHeaderSize);
  StoreU16(out, kMessageHeaderTag);
  StoreU16(out + 2, kType);
  // A counter of 0x8005 is sent as 5; the sequence on the wire wraps to 0 after 32767.
  StoreU16(out + 4, static_cast<std::uint16_t>(sequence & kSequenceMask));
  StoreU16(out + 6, static_cast<std::uint16_t>(kHeaderSize + payloadLength));
  out[8] = audioTag;
  // Fills bytes 9 to 12. The division drops a remainder: 11025 is sent as 5512.
  StoreU32(out + kRateOffset, static_cast<std::uint32_t>(blockRate / 2));
  out[13] = static_cast<std::uint8_t>(audioInfoA & 0xFF);
  out[14] = static_cast<std::uint8_t>(audioInfoB & 0xFF);
  // A null payload of length 0 is accepted and gives a bare 16-byte header.
  if (payloadLength > 0) std::memcpy(out + kHeaderSize, payload, payloadLength);
  return static_cast<std::int32_t>(kHeaderSize + payloadLength);
}

}  // namespace kavrel
