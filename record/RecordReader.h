// record/RecordReader.h - opens a finished (or unfinished) record file, checks its fixed header
// and walks its frames, saying where and why a file is damaged.
//
// The file is read as untrusted input: no size or length field from it makes the reader read
// outside the file or allocate more than the file holds. Frames are found by their own headers
// (24 + videoLength + audioLength bytes each), from offset 192 to the end of the file.
//
// One reader per file, one thread at a time. Used by the tests and by the command-line tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/PacketFormats.h"

#include "record/RecordFormat.h"

namespace kavrel {

enum class RecordFault {
  kCannotOpen,          // the file cannot be opened or read
  kShortHeader,         // fewer than 192 bytes: no fixed header
  kBadTag,              // a tag or list type of the fixed header is not what it must be
  kBadConstant,         // a constant field (chunk size, list size, the two 1 words) is wrong
  kBadFramesOffset,     // offset 176 does not hold 192
  kSizeMismatch,        // offset 4 is not the file length - 12
  kDataSizeMismatch,    // offset 184 is not the size at 4 - 192
  kTruncatedFrameHead,  // fewer than 24 bytes left where a frame header must start
  kTruncatedFrame,      // a frame's header claims more bytes than the file has left
  kReadError,           // reading the frame bytes failed
};

// One finding: what, at which file offset, and the value expected against the value found
// (both 0 where they mean nothing).
struct RecordProblem {
  RecordFault fault;
  std::uint64_t offset;
  std::uint64_t expected;
  std::uint64_t found;
};

// One frame of the record: where it starts, its header and its bytes (header included). The
// bytes stay valid until the next NextFrame, Rewind or Close.
struct RecordFrame {
  std::uint64_t offset = 0;
  FrameHeader header;
  const std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
};

class RecordReader {
 public:
  RecordReader() = default;
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Opens path and checks its fixed header; the findings go to problems(). False only when no
  // header could be read (the file cannot be opened or is shorter than 192 bytes); a header
  // with wrong fields still opens, so that its frames can be looked at.
  bool Open(const std::string& path);
  void Close();

  // Reads the next frame. False at the end of the file, or when the frame is damaged (the
  // finding is added to problems() and the walk ends there).
  bool NextFrame(RecordFrame* frame);
  // Back to the first frame.
  void Rewind();

  // Walks every frame from the start and checks the size fields (unless the record is
  // unfinished). True when nothing at all was found wrong.
  bool Check();

  const std::vector<RecordProblem>& problems() const { return problems_; }
  // Frames NextFrame has returned since the last Rewind, and where the next one would start.
  std::uint64_t framesRead() const { return framesRead_; }
  std::uint64_t nextOffset() const { return nextOffset_; }

  // A record still being written or never finished: it carries the .tmp name, or both its
  // size fields are still 0.
  bool unfinished() const;

  std::uint64_t fileLength() const { return fileLength_; }
  const std::uint8_t* header() const { return header_; }
  const std::uint8_t* fileInfo() const { return header_ + kRecordOffsetFileInfo; }
  // The time texts up to their zero byte (empty in an unfinished record).
  std::string startText() const;
  std::string endText() const;
  std::uint32_t firstFrameTime() const;
  std::uint32_t lastFrameTime() const;
  std::uint32_t videoWord(std::size_t i) const;  // V_IF words 0 to 4
  std::uint32_t audioWord(std::size_t i) const;  // A_IF words 0 to 4
  std::uint32_t size() const;                    // offset 4
  std::uint32_t dataSize() const;                // offset 184
  std::uint32_t framesOffset() const;            // offset 176

  // A short English description of a fault, for reports.
  static const char* Describe(RecordFault fault);

 private:
  void CheckHeader();
  void Add(RecordFault fault, std::uint64_t offset, std::uint64_t expected, std::uint64_t found);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::uint64_t fileLength_ = 0;
  std::uint8_t header_[kRecordHeaderSize] = {};
  std::vector<std::uint8_t> frameBytes_;
  std::uint64_t nextOffset_ = kRecordHeaderSize;
  std::uint64_t framesRead_ = 0;
  bool walkEnded_ = false;
  std::vector<RecordProblem> problems_;
};

}  // namespace kavrel
