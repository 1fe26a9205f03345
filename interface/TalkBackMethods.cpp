// interface/TalkBackMethods.cpp - talk-back audio: SendAudioData.
#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "transport/TalkBack.h"
#include "wire/ResultCodes.h"

using kavrel::kFailed;
using kavrel::kNoSession;

// Refuses a call without a session or after the stop, then passes the caller's arguments unchanged
// to the session's talkBack, whose result becomes the answer.
std::int32_t Kavrel::SendAudioData(const unsigned char* data, std::uint32_t length,
                                   std::uint8_t audioTag, std::uint16_t audioRate,
                                   std::uint16_t audioInfoA, std::uint16_t audioInfoB) {
  // Has to come first, as core is dereferenced below.
  if (core == nullptr) return kNoSession;
  // The stop closed the connection; nothing is built or numbered.
  if (kavrel::SessionIsStopped(core)) return kFailed;
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  // With no pipeline, Send is still called, with a null link, so the result for that case is
  // Send's to choose.
  return core->talkBack.Send(pipeline != nullptr ? &pipeline->link() : nullptr, data, length,
                             audioTag, audioRate, audioInfoA, audioInfoB);
}
