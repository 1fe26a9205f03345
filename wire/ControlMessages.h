// wire/ControlMessages.h - the two messages the library sends to the media server.
//
// RequestMessage (40 bytes) asks for the stream and, repeated every 10 seconds, keeps it alive.
// AudioMessage (a 16-byte header and up to 1383 payload bytes) carries one block of talk-back
// audio. Every field is little-endian, written without byte-order conversion. The builders
// write into the caller's buffer, allocate nothing and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrel {

inline constexpr std::uint16_t kMessageHeaderTag = 0x0100;

struct RequestMessage {
  static constexpr std::size_t kSize = 40;
  static constexpr std::uint16_t kType = 0x1304;
  static constexpr std::size_t kTextOffset = 8;
  static constexpr std::size_t kTextSize = 20;
  static constexpr std::size_t kValueOffset = 28;
  static constexpr std::size_t kStreamFlagOffset = 38;
  static constexpr std::size_t kExtendedFlagOffset = 39;
  // NSS protocol version from which the TCP stream request asks for the extended stream.
  static constexpr std::int32_t kExtendedProtocolVersion = 259;

  // The media request, into out (kSize bytes). The first min(textLength, 20) bytes of text are
  // copied as they are (any bytes, no terminating zero needed); a null text or a length of 0
  // or less copies nothing. Byte 38 is tcpStream; byte 39 is 1 when tcpStream is exactly 1 and
  // protocolVersion is 259 or more. The stamp is the low 16 bits of the tick count now.
  static void BuildMediaRequest(std::uint8_t* out, const char* text, std::int32_t textLength,
                                std::uint32_t requestValue, std::uint8_t tcpStream,
                                std::int32_t protocolVersion);

  // A heartbeat or keep-alive, into out (kSize bytes): text is copied up to its first zero, at
  // most 20 bytes (never read further); null copies nothing. Bytes 38 and 39 are 0.
  static void BuildKeepAlive(std::uint8_t* out, const char* text, std::uint32_t requestValue);

  // What a repeating sender keeps from its start: text up to its first zero, but never more
  // than textLength bytes (the length the caller gave with it) nor 20, into field (zero-filled
  // behind it; null or a length of 0 gives an empty field). No byte of text at or past
  // textLength is read. Returns the bytes copied. BuildKeepAlive(out, field, value) then
  // carries exactly these bytes.
  static std::size_t CopyKeepAliveText(char (&field)[kTextSize + 1], const char* text,
                                       std::uint32_t textLength);
};

struct AudioMessage {
  static constexpr std::size_t kHeaderSize = 16;
  static constexpr std::uint16_t kType = 0x1506;
  static constexpr std::uint16_t kSequenceMask = 0x7FFF;
  static constexpr std::size_t kMaxPayload = 1383;
  static constexpr std::size_t kRateOffset = 9;  // u32, not aligned

  // Writes the header and the payload into out (outSize bytes) and returns the message's size,
  // 16 + payloadLength; -1 when payloadLength is over kMaxPayload, out is too small, or payload
  // is null with a length. sequence is the session's audioSequence counter as it stands; the
  // message carries its low 15 bits, and advancing the counter is the caller's. blockRate is the
  // sample rate of the caller's block (SendAudioData's fourth argument): the payload carries
  // every second sample, so the message announces blockRate / 2. Only the low bytes of
  // audioInfoA and audioInfoB are sent.
  static std::int32_t Build(std::uint8_t* out, std::size_t outSize, const std::uint8_t* payload,
                            std::size_t payloadLength, std::uint16_t sequence,
                            std::uint8_t audioTag, std::uint16_t blockRate,
                            std::uint16_t audioInfoA, std::uint16_t audioInfoB);
};

}  // namespace kavrel
