// transport/TalkBack.h - talk-back audio: the caller's blocks of samples, as audio messages
// through the session's network input.
//
// Each block of 16-bit samples is decimated by two (every second sample is kept, so the
// announced rate halves) and sent as one AudioMessage on whatever transport the session uses.
// Any thread may send; the sequence counter never hands two messages the same number.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavrel {

class NetworkInput;

// The largest block taken at once: 1024 samples. A longer block is refused, which keeps every
// message within the format's 1383 payload bytes.
inline constexpr std::uint32_t kMaxTalkBackBlock = 2048;

class TalkBack {
 public:
  // kDone sent; kFailed for a block that is too long, null data with a length, no input, or a
  // send that failed (wire/ResultCodes.h; SendAudioData passes the result on). The counter
  // advances before the send: a message that fails still uses up its number.
  std::int32_t Send(NetworkInput* input, const std::uint8_t* data, std::uint32_t length,
                    std::uint8_t audioTag, std::uint16_t audioRate, std::uint16_t audioInfoA,
                    std::uint16_t audioInfoB);

 private:
  std::atomic<std::uint16_t> sequence_{1};
};

}  // namespace kavrel
