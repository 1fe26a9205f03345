// transport/KavrelTransportMethods.cpp - talk-back audio: SendAudioData.
//
// The caller's block of 16-bit samples is decimated by two (every second sample is kept, so the
// announced rate halves) and sent as one AudioMessage through the network input, on whatever
// transport the session uses.
#include <cstdint>

#include "interface/SessionCore.h"
#include "kavrel/Kavrel.h"
#include "transport/ControlMessages.h"
#include "transport/GE_Input.h"

namespace {

// The largest block taken at once: 1024 samples. A longer block is refused, which keeps every
// message within the format's 1383 payload bytes.
constexpr std::uint32_t kMaxAudioBlock = 2048;

}  // namespace

std::int32_t Kavrel::SendAudioData(const unsigned char* data, std::uint32_t length,
                                   std::uint8_t audioTag, std::uint16_t audioRate,
                                   std::uint16_t audioInfoA, std::uint16_t audioInfoB) {
  if (core == nullptr) return -100;
  if (length > kMaxAudioBlock || (data == nullptr && length != 0)) return -1;

  // Samples 0, 2, 4, ... of the block; its first length / 2 bytes are the payload. Output
  // byte j comes from sample 2 * (j / 2), byte j % 2 of it: never past the block's end.
  std::uint8_t payload[kMaxAudioBlock / 2];
  const std::uint32_t payloadLength = length / 2;
  for (std::uint32_t j = 0; j < payloadLength; ++j) {
    payload[j] = data[(j / 2) * 4 + (j % 2)];
  }

  // The counter advances before the send: a message that fails still uses up its number.
  const std::uint16_t sequence = core->audioSequence.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t message[kavrel::AudioMessage::kHeaderSize + kMaxAudioBlock / 2];
  const std::int32_t size =
      kavrel::AudioMessage::Build(message, sizeof message, payload, payloadLength, sequence,
                                  audioTag, audioRate, audioInfoA, audioInfoB);
  if (size < 0 || core->input == nullptr) return -1;
  return core->input->Send(message, size) == 0 ? 0 : -1;
}
