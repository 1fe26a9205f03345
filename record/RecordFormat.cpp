// record/RecordFormat.cpp - builds the fixed header of a record file and its close-time fields.
#include "record/RecordFormat.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"
#include "wire/ByteOrder.h"

namespace kavrel {

namespace {

// Taking the tag as a reference to char[5] lets the compiler turn down a literal that is not four
// characters long. The terminator is not copied, so the field after the tag is left alone.
void PutTag(std::uint8_t* out, std::size_t offset, const char (&tag)[5]) {
  std::memcpy(out + offset, tag, 4);
}

// words must hold kRecordInfoWords entries. Five of them take 20 bytes, so the V_IF words at 98
// end at 117, just before the A_IF tag at 118.
void PutWords(std::uint8_t* out, std::size_t offset, const std::uint32_t* words) {
  for (std::size_t i = 0; i < kRecordInfoWords; ++i) StoreU32(out + offset + 4 * i, words[i]);
}

}  // namespace

void RecordFormat::BuildHeader(const RecordHeaderValues& values, std::uint8_t* out) {
  // Clearing all 192 bytes first is what makes a null fileInfo and the unwritten time texts come
  // out as zeros, whatever the buffer held before.
  std::memset(out, 0, kRecordHeaderSize);

  PutTag(out, 0, "TAVO");
  StoreU32(out + kRecordOffsetSize, 0);
  PutTag(out, kRecordOffsetFormType, ".AVO");

  PutTag(out, kRecordOffsetFileInfoTag, "F_IF");
  // The body of 58 bytes runs from 20 to 77: a word, 20 bytes of file info, two texts of 15 and a
  // closing word.
  StoreU32(out + kRecordOffsetFileInfoSize, kRecordFileInfoChunkSize);
  StoreU32(out + kRecordOffsetFileInfoOne, 1);
  if (values.fileInfo != nullptr) {
    std::memcpy(out + kRecordOffsetFileInfo, values.fileInfo, kRecordFileInfoSize);
  }
  // The two time texts (44 and 59) stay zero until the record is finished.
  StoreU32(out + kRecordOffsetFileInfoEnd, 1);

  PutTag(out, kRecordOffsetInfoList, "LIST");
  StoreU32(out + kRecordOffsetInfoListSize, kRecordInfoListSize);
  PutTag(out, kRecordOffsetInfoListType, "INFO");
  PutTag(out, kRecordOffsetVideoTag, "V_IF");
  StoreU32(out + kRecordOffsetVideoSize, kRecordInfoChunkSize);
  PutWords(out, kRecordOffsetVideoWords, values.videoInfo);
  PutTag(out, kRecordOffsetAudioTag, "A_IF");
  StoreU32(out + kRecordOffsetAudioSize, kRecordInfoChunkSize);
  PutWords(out, kRecordOffsetAudioWords, values.audioInfo);

  PutTag(out, kRecordOffsetSubList, "LIST");
  StoreU32(out + kRecordOffsetSubListSize, kRecordSubListSize);
  PutTag(out, kRecordOffsetSubListType, "S_IF");
  PutTag(out, kRecordOffsetSubsTag, "SUBS");
  StoreU32(out + kRecordOffsetSubsSize, kRecordSubsChunkSize);
  StoreU16(out + kRecordOffsetSubsZero, 0);
  StoreU32(out + kRecordOffsetFirstTime, values.firstFrameTime);
  StoreU32(out + kRecordOffsetLastTime, 0);
  StoreU32(out + kRecordOffsetFramesStart, kRecordHeaderSize);

  PutTag(out, kRecordOffsetMoveList, "LIST");
  StoreU32(out + kRecordOffsetDataSize, 0);
  PutTag(out, kRecordOffsetMoveListType, "MOVE");
}

// For a file of 1192 bytes, byteCount is 1180 and the data size 988. With the header alone
// byteCount is 180, and the data size wraps to 4294967284.
RecordFixUps RecordFormat::MakeFixUps(std::uint32_t byteCount, std::uint64_t firstFrameTime,
                                      std::uint64_t lastFrameTime) {
  RecordFixUps fix;
  fix.size = byteCount;
  fix.dataSize = DataSizeFor(byteCount);
  FormatTimeText(firstFrameTime, fix.startText);
  FormatTimeText(lastFrameTime, fix.endText);
  fix.firstFrameTime = static_cast<std::uint32_t>(firstFrameTime);
  fix.lastFrameTime = static_cast<std::uint32_t>(lastFrameTime);
  return fix;
}

void RecordFormat::FormatTimeText(std::uint64_t t, char* out) {
  // Clearing first gives both early returns their empty text and the full text its closing zero
  // byte.
  std::memset(out, 0, kRecordTimeTextSize);
  std::tm parts{};
  if (!platform::LocalTime(static_cast<platform::Seconds64>(t), &parts)) return;
  // Room for the widest values a broken-down time can hold; a frame time of 32 bits always
  // gives 14 digits.
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 202403.
  int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // snprintf returns the length of the whole text, or a negative value on error. A five-digit year
  // would give 15, and the text then stays empty rather than being cut.
  if (n != static_cast<int>(kRecordTimeTextSize - 1)) return;
  std::memcpy(out, text, kRecordTimeTextSize - 1);
}

}  // namespace kavrel
