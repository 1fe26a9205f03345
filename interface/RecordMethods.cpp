// interface/RecordMethods.cpp - the exported recording methods of Kavrel.
//
// Thin entry points: each checks the session, then the writer (StartLocalRecord checks its two
// texts first), and forwards to the session's record writer. Nothing throws to the caller.
#include <cstdint>
#include <type_traits>

#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "wire/ResultCodes.h"

using kavrel::kDone;
using kavrel::kFailed;
using kavrel::kNoPictureProperties;
using kavrel::kNoSession;
using kavrel::kNullArgument;

// The application's data callback is the writer's notice callback: one shape, no cast.
static_assert(std::is_same_v<KavrelDataCallback, kavrel::RecordNoticeCallback>);
static_assert(std::is_same_v<KavrelRecordProgressCallback, kavrel::RecordProgressCallback>);

std::int32_t Kavrel::StartLocalRecord(const char* recordPath, const char* fileInfo,
                                      std::int32_t videoWord3, std::int32_t videoWord4,
                                      AduioParam* audioParam) {
  try {
    if (core == nullptr) return kNoSession;
    if (recordPath == nullptr) return kNullArgument;
    // A null fileInfo answers kNoSession rather than kNullArgument, as it always has.
    if (fileInfo == nullptr) return kNoSession;
    kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
    if (pipeline == nullptr) return kNoSession;
    kavrel::RecordWriter* writer = &pipeline->recordWriter();
    // No frame reaches the writer of a stopped session: the record would stay empty.
    if (kavrel::SessionIsStopped(core)) return kFailed;

    // The stream's picture properties: the two stream-info words of the latest video frame.
    std::uint32_t secondWord = 0;
    std::uint32_t firstWord = 0;
    kavrel::FrameHandOff* frames = pipeline->handOff();
    // Without a connected pipeline no frame can ever announce them.
    if (frames == nullptr || !frames->WaitStreamInfo(&secondWord, &firstWord))
      return kNoPictureProperties;

    writer->SetVideoInfo(static_cast<std::uint32_t>(videoWord4),
                         static_cast<std::uint32_t>(videoWord3));
    if (audioParam != nullptr) {
      const std::int32_t* p = audioParam->value;
      writer->SetAudioInfo(static_cast<std::uint32_t>(p[3]), static_cast<std::uint32_t>(p[4]),
                           static_cast<std::uint32_t>(p[7]), static_cast<std::uint32_t>(p[5]), 0);
    }
    return writer->StartRecord(recordPath, secondWord, firstWord,
                               reinterpret_cast<const std::uint8_t*>(fileInfo));
  } catch (...) {
    return kFailed;
  }
}

std::int32_t Kavrel::StopLocalRecord() {
  try {
    kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
    if (pipeline == nullptr) return kNoSession;
    return pipeline->recordWriter().StopRecord();
  } catch (...) {
    return kFailed;
  }
}

bool Kavrel::IsLocalRecord() {
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr) return false;
  return pipeline->recordWriter().recording.load();
}

std::int32_t Kavrel::SetLocalRecordProcessCallBack(std::int32_t recordId,
                                                   KavrelRecordProgressCallback callback,
                                                   void* user) {
  try {
    kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
    if (pipeline == nullptr) return kNoSession;
    pipeline->recordWriter().SetRecordId(recordId);
    pipeline->recordWriter().SetProgressCallback(callback, user);
    return kDone;
  } catch (...) {
    return kFailed;
  }
}

void Kavrel::SetLocalRecordProceeCB(KavrelDataCallback callback, void* user) {
  try {
    kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
    if (pipeline == nullptr) return;
    pipeline->recordWriter().SetNoticeCallback(callback, user);
  } catch (...) {
  }
}
