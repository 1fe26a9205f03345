// transport/TalkBack.cpp - decimating and sending one block of talk-back audio.
#include "transport/TalkBack.h"

#include "transport/NetworkInput.h"
#include "wire/ControlMessages.h"
#include "wire/ResultCodes.h"

namespace kavrel {

std::int32_t TalkBack::Send(NetworkInput* input, const std::uint8_t* data, std::uint32_t length,
                            std::uint8_t audioTag, std::uint16_t audioRate,
                            std::uint16_t audioInfoA, std::uint16_t audioInfoB) {
  if (length > kMaxTalkBackBlock || (data == nullptr && length != 0)) return kFailed;

  // Samples 0, 2, 4, ... of the block; its first length / 2 bytes are the payload. Output
  // byte j comes from sample 2 * (j / 2), byte j % 2 of it: never past the block's end.
  std::uint8_t payload[kMaxTalkBackBlock / 2];
  const std::uint32_t payloadLength = length / 2;
  for (std::uint32_t j = 0; j < payloadLength; ++j) {
    payload[j] = data[(j / 2) * 4 + (j % 2)];
  }

  const std::uint16_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t message[AudioMessage::kHeaderSize + kMaxTalkBackBlock / 2];
  const std::int32_t size =
      AudioMessage::Build(message, sizeof message, payload, payloadLength, sequence, audioTag,
                          audioRate, audioInfoA, audioInfoB);
  if (size < 0 || input == nullptr) return kFailed;
  return input->Send(message, size) == 0 ? kDone : kFailed;
}

}  // namespace kavrel
