// record/RecordFormat.h - the layout of a local record file: the 192-byte fixed header written
// when a record starts and the fields filled in when it is finished.
//
// A record is a tagged container in the manner of RIFF: a 12-byte file header ("TAVO", size,
// ".AVO"), a fixed block of information chunks (F_IF, the INFO list with V_IF and A_IF, the
// S_IF list with SUBS, the MOVE list header) and then the frames exactly as received, each a
// 24-byte frame header followed by its video and audio bytes. Every field sits at a fixed
// offset. Two size fields do not count what a RIFF walk would expect (the size at 4 is the file
// length minus 12, the data size at 184 is that minus 192), and the list sizes 90 and 22 are
// constants, so readers find the fields by offset, never by walking the chunk sizes.
//
// Pure code over bytes: no file, no lock. Used by AvoRecordWriter and RecordReader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/PacketFormats.h"  // kFrameHeaderSize

namespace kavrel {

inline constexpr std::uint32_t kRecordFileHeaderSize = 12;  // "TAVO", size, ".AVO"
inline constexpr std::uint32_t kRecordHeaderSize = 192;     // where the frames begin
inline constexpr std::size_t kRecordFileInfoSize = 20;
inline constexpr std::size_t kRecordTimeTextSize = 15;  // 14 digits and a zero byte
inline constexpr std::size_t kRecordInfoWords = 5;      // words of V_IF and of A_IF

// Offsets of the fields in the fixed header.
inline constexpr std::size_t kRecordOffsetSize = 4;
inline constexpr std::size_t kRecordOffsetFormType = 8;
inline constexpr std::size_t kRecordOffsetFileInfoTag = 12;
inline constexpr std::size_t kRecordOffsetFileInfoSize = 16;
inline constexpr std::size_t kRecordOffsetFileInfoOne = 20;
inline constexpr std::size_t kRecordOffsetFileInfo = 24;
inline constexpr std::size_t kRecordOffsetStartText = 44;
inline constexpr std::size_t kRecordOffsetEndText = 59;
inline constexpr std::size_t kRecordOffsetFileInfoEnd = 74;
inline constexpr std::size_t kRecordOffsetInfoList = 78;
inline constexpr std::size_t kRecordOffsetInfoListSize = 82;
inline constexpr std::size_t kRecordOffsetInfoListType = 86;
inline constexpr std::size_t kRecordOffsetVideoTag = 90;
inline constexpr std::size_t kRecordOffsetVideoSize = 94;
inline constexpr std::size_t kRecordOffsetVideoWords = 98;
inline constexpr std::size_t kRecordOffsetAudioTag = 118;
inline constexpr std::size_t kRecordOffsetAudioSize = 122;
inline constexpr std::size_t kRecordOffsetAudioWords = 126;
inline constexpr std::size_t kRecordOffsetSubList = 146;
inline constexpr std::size_t kRecordOffsetSubListSize = 150;
inline constexpr std::size_t kRecordOffsetSubListType = 154;
inline constexpr std::size_t kRecordOffsetSubsTag = 158;
inline constexpr std::size_t kRecordOffsetSubsSize = 162;
inline constexpr std::size_t kRecordOffsetSubsZero = 166;
inline constexpr std::size_t kRecordOffsetFirstTime = 168;
inline constexpr std::size_t kRecordOffsetLastTime = 172;
inline constexpr std::size_t kRecordOffsetFramesStart = 176;
inline constexpr std::size_t kRecordOffsetMoveList = 180;
inline constexpr std::size_t kRecordOffsetDataSize = 184;
inline constexpr std::size_t kRecordOffsetMoveListType = 188;

// Constant values of the fixed header.
inline constexpr std::uint32_t kRecordFileInfoChunkSize = 58;
inline constexpr std::uint32_t kRecordInfoListSize = 90;
inline constexpr std::uint32_t kRecordInfoChunkSize = 20;
inline constexpr std::uint32_t kRecordSubListSize = 22;
inline constexpr std::uint32_t kRecordSubsChunkSize = 14;

// One write of the header at the start of a record: bytes [offset, offset + length) of the
// built header. The writer issues them in this order, each at the end of the new file.
struct RecordHeaderPiece {
  std::size_t offset;
  std::size_t length;
};
inline constexpr RecordHeaderPiece kRecordHeaderPieces[] = {
    {0, 12},    // file header
    {12, 66},   // F_IF chunk: tag, size, body of 58 bytes
    {78, 68},   // INFO list header, V_IF and A_IF chunks
    {146, 34},  // S_IF list header and SUBS chunk
    {180, 12},  // MOVE list header, data size 0
};

// What goes into the fixed header when a record starts.
struct RecordHeaderValues {
  const std::uint8_t* fileInfo = nullptr;  // kRecordFileInfoSize bytes; zeros when null
  std::uint32_t videoInfo[kRecordInfoWords] = {};
  std::uint32_t audioInfo[kRecordInfoWords] = {};
  std::uint32_t firstFrameTime = 0;  // placeholder at 168 until the record is finished
};

// The fields written over the placeholders when a record is finished.
struct RecordFixUps {
  std::uint32_t size = 0;      // at 4: bytes after the first 12
  std::uint32_t dataSize = 0;  // at 184: size - 192, 32-bit two's complement when negative
  char startText[kRecordTimeTextSize] = {};  // at 44
  char endText[kRecordTimeTextSize] = {};    // at 59
  std::uint32_t firstFrameTime = 0;          // at 168
  std::uint32_t lastFrameTime = 0;           // at 172
};

class RecordFormat {
 public:
  // Fills out (kRecordHeaderSize bytes) with the header of a record that has just started:
  // sizes 0, time texts zero, the last frame time 0.
  static void BuildHeader(const RecordHeaderValues& values, std::uint8_t* out);

  // The fix-ups of a record whose file holds byteCount bytes after its first 12 and whose first
  // and latest frames carry the given times (seconds since 1970, upper 32 bits 0).
  static RecordFixUps MakeFixUps(std::uint32_t byteCount, std::uint64_t firstFrameTime,
                                 std::uint64_t lastFrameTime);

  // The local time of t as "%04d%02d%02d%02d%02d%02d" and a zero byte, 15 bytes. When the
  // platform cannot convert t the text is left all zero bytes, as in an unfinished record.
  static void FormatTimeText(std::uint64_t t, char* out);

  // The data size at 184 for a given size at 4.
  static std::uint32_t DataSizeFor(std::uint32_t size) { return size - kRecordHeaderSize; }
};

// The fixed fields of a record's header, what tells a record from any other file (a WAV file,
// say, is RIFF/WAVE where a record has TAVO/.AVO): its four-byte tags, and the words that hold
// constants. The frames' offset (kRecordOffsetFramesStart, kRecordHeaderSize) is a third kind of
// its own.
struct RecordTagField {
  std::size_t offset;
  const char* tag;
};
inline constexpr RecordTagField kRecordTagFields[] = {
    {0, "TAVO"},
    {kRecordOffsetFormType, ".AVO"},
    {kRecordOffsetFileInfoTag, "F_IF"},
    {kRecordOffsetInfoList, "LIST"},
    {kRecordOffsetInfoListType, "INFO"},
    {kRecordOffsetVideoTag, "V_IF"},
    {kRecordOffsetAudioTag, "A_IF"},
    {kRecordOffsetSubList, "LIST"},
    {kRecordOffsetSubListType, "S_IF"},
    {kRecordOffsetSubsTag, "SUBS"},
    {kRecordOffsetMoveList, "LIST"},
    {kRecordOffsetMoveListType, "MOVE"},
};

struct RecordConstantField {
  std::size_t offset;
  std::uint32_t value;
};
inline constexpr RecordConstantField kRecordConstantFields[] = {
    {kRecordOffsetFileInfoSize, kRecordFileInfoChunkSize},
    {kRecordOffsetFileInfoOne, 1},
    {kRecordOffsetFileInfoEnd, 1},
    {kRecordOffsetInfoListSize, kRecordInfoListSize},
    {kRecordOffsetVideoSize, kRecordInfoChunkSize},
    {kRecordOffsetAudioSize, kRecordInfoChunkSize},
    {kRecordOffsetSubListSize, kRecordSubListSize},
    {kRecordOffsetSubsSize, kRecordSubsChunkSize},
};

}  // namespace kavrel
