// record/RecordReader.cpp - checks the fixed header of a record and walks its frames.
#include "record/RecordReader.h"

#include <cstring>

#include "platform/FileSystem.h"
#include "wire/ByteOrder.h"

namespace kavrel {

namespace {

// The length test must come first: for a text shorter than the suffix, the unsigned subtraction
// would wrap to a huge position.
bool EndsWith(const std::string& text, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The bound of 15 matters when a damaged file has no zero byte in the field: the start text at 44
// would otherwise run on into the end text at 59.
std::string TextAt(const std::uint8_t* p) {
  const char* text = reinterpret_cast<const char*>(p);
  std::size_t n = 0;
  while (n < kRecordTimeTextSize && text[n] != '\0') ++n;
  return std::string(text, n);
}

}  // namespace

RecordReader::~RecordReader() { Close(); }

// Only the stream and the frame buffer go. The header copy, file length and findings stay, so a
// caller can still ask why Open failed. A repeated call finds file_ null and closes nothing twice.
void RecordReader::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  frameBytes_.clear();
}

void RecordReader::Add(RecordFault fault, std::uint64_t offset, std::uint64_t expected,
                       std::uint64_t found) {
  problems_.push_back(RecordProblem{fault, offset, expected, found});
}

bool RecordReader::Open(const std::string& path) {
  Close();
  path_ = path;
  problems_.clear();
  fileLength_ = 0;
  // Without this, a failed Open would leave the header fields of the previous file showing through
  // the accessors.
  std::memset(header_, 0, sizeof header_);
  file_ = platform::OpenFile(path.c_str(), "rb");
  // The stream is moved to its end so that TellFile gives the length; it must go back to 0 before
  // the header is read.
  if (file_ == nullptr || !platform::SeekFile(file_, 0, SEEK_END)) {
    Add(RecordFault::kCannotOpen, 0, 0, 0);
    Close();
    return false;
  }
  const std::int64_t length = platform::TellFile(file_);
  if (length < 0 || !platform::SeekFile(file_, 0, SEEK_SET)) {
    Add(RecordFault::kCannotOpen, 0, 0, 0);
    Close();
    return false;
  }
  fileLength_ = static_cast<std::uint64_t>(length);
  if (fileLength_ < kRecordHeaderSize ||
      std::fread(header_, 1, kRecordHeaderSize, file_) != kRecordHeaderSize) {
    Add(RecordFault::kShortHeader, 0, kRecordHeaderSize, fileLength_);
    Close();
    return false;
  }
  CheckHeader();
  Rewind();
  return true;
}

// Goes through both tables without stopping at the first mismatch, so one Open reports every wrong
// tag and constant.
void RecordReader::CheckHeader() {
  for (const RecordTagField& field : kRecordTagFields) {
    if (std::memcmp(header_ + field.offset, field.tag, 4) != 0) {
      // Both tags pass through LoadU32, so expected and found are four-character tags packed into
      // numbers in the same byte order.
      Add(RecordFault::kBadTag, field.offset,
          LoadU32(reinterpret_cast<const std::uint8_t*>(field.tag)),
          LoadU32(header_ + field.offset));
    }
  }
  for (const RecordConstantField& field : kRecordConstantFields) {
    std::uint32_t found = LoadU32(header_ + field.offset);
    if (found != field.value) Add(RecordFault::kBadConstant, field.offset, field.value, found);
  }
  if (framesOffset() != kRecordHeaderSize) {
    Add(RecordFault::kBadFramesOffset, kRecordOffsetFramesStart, kRecordHeaderSize, framesOffset());
  }
}

// Both sizes must be 0, as BuildHeader leaves them. A finished record without frames has size 180,
// so it is not mistaken for an unfinished one.
bool RecordReader::unfinished() const {
  return EndsWith(path_, ".tmp") || (size() == 0 && dataSize() == 0);
}

// The walk starts at the constant 192, not at the offset stored in the file, so a wrong field at
// 176 cannot misplace it. Earlier findings are kept: walking again to a damaged frame reports it a
// second time.
void RecordReader::Rewind() {
  nextOffset_ = kRecordHeaderSize;
  framesRead_ = 0;
  walkEnded_ = false;
}

bool RecordReader::NextFrame(RecordFrame* frame) {
  if (file_ == nullptr || walkEnded_ || frame == nullptr) return false;
  // Ending exactly on a frame boundary is the normal end and adds no finding. Past this test the
  // subtraction for left cannot wrap.
  if (nextOffset_ >= fileLength_) {
    walkEnded_ = true;
    return false;
  }
  walkEnded_ = true;  // until this frame proves sound
  std::uint64_t left = fileLength_ - nextOffset_;
  if (left < kFrameHeaderSize) {
    Add(RecordFault::kTruncatedFrameHead, nextOffset_, kFrameHeaderSize, left);
    return false;
  }
  std::uint8_t head[kFrameHeaderSize];
  // Seeking for each frame makes nextOffset_ alone decide where reading starts, wherever the
  // stream was left.
  if (!platform::SeekFile(file_, static_cast<std::int64_t>(nextOffset_), SEEK_SET) ||
      std::fread(head, 1, sizeof head, file_) != sizeof head) {
    Add(RecordFault::kReadError, nextOffset_, 0, 0);
    return false;
  }
  FrameHeader h;
  FrameHeader::Read(head, sizeof head, &h);
  // 64-bit sum: a huge videoLength must not wrap round to a small frame.
  std::uint64_t length = h.FrameSize64();
  // This test must come before the resize, because it limits the allocation to what the file still
  // holds. With 100 bytes left, a header claiming 200 bytes of video gives length 224 and is
  // refused.
  if (length > left) {
    Add(RecordFault::kTruncatedFrame, nextOffset_, length, left);
    return false;
  }
  // Resizing may move the buffer, which is why the bytes of the previous frame are no longer valid
  // after this call.
  frameBytes_.resize(static_cast<std::size_t>(length));
  std::memcpy(frameBytes_.data(), head, sizeof head);
  std::size_t body = static_cast<std::size_t>(length - kFrameHeaderSize);
  // The stream already stands just behind the header, so no second seek is needed. A frame of 24
  // bytes has no body and skips the read.
  if (body > 0 && std::fread(frameBytes_.data() + kFrameHeaderSize, 1, body, file_) != body) {
    Add(RecordFault::kReadError, nextOffset_ + kFrameHeaderSize, body, 0);
    return false;
  }
  // The caller's frame and the position change only after all bytes are read. On a failure
  // nextOffset_ therefore still points at the damaged frame.
  frame->offset = nextOffset_;
  frame->header = h;
  frame->bytes = frameBytes_.data();
  frame->length = static_cast<std::uint32_t>(length);
  nextOffset_ += length;
  ++framesRead_;
  walkEnded_ = false;
  return true;
}

// Leaves the walk at its end, so Rewind is needed before frames can be read again.
bool RecordReader::Check() {
  if (file_ == nullptr) return false;
  Rewind();
  RecordFrame frame;
  while (NextFrame(&frame)) {
  }
  if (!unfinished()) {
    // The cast keeps the low 32 bits, the width of the stored field. A file of 1192 bytes must
    // hold 1180 at offset 4.
    std::uint32_t expected = static_cast<std::uint32_t>(fileLength_ - kRecordFileHeaderSize);
    if (size() != expected) Add(RecordFault::kSizeMismatch, kRecordOffsetSize, expected, size());
    // Derived from the stored size rather than from the file length, so a wrong size with a
    // matching data size gives one finding, not two.
    std::uint32_t expectedData = RecordFormat::DataSizeFor(size());
    if (dataSize() != expectedData) {
      Add(RecordFault::kDataSizeMismatch, kRecordOffsetDataSize, expectedData, dataSize());
    }
  }
  // Findings made by Open or by an earlier walk count too, so a bad tag makes the result false
  // even when all frames are whole.
  return problems_.empty();
}

std::string RecordReader::startText() const { return TextAt(header_ + kRecordOffsetStartText); }
std::string RecordReader::endText() const { return TextAt(header_ + kRecordOffsetEndText); }
std::uint32_t RecordReader::firstFrameTime() const {
  return LoadU32(header_ + kRecordOffsetFirstTime);
}
std::uint32_t RecordReader::lastFrameTime() const {
  return LoadU32(header_ + kRecordOffsetLastTime);
}
std::uint32_t RecordReader::videoWord(std::size_t i) const {
  // Index 5 would land on 118, the A_IF tag, so anything past the last word answers 0.
  return i < kRecordInfoWords ? LoadU32(header_ + kRecordOffsetVideoWords + 4 * i) : 0;
}
std::uint32_t RecordReader::audioWord(std::size_t i) const {
  return i < kRecordInfoWords ? LoadU32(header_ + kRecordOffsetAudioWords + 4 * i) : 0;
}
std::uint32_t RecordReader::size() const { return LoadU32(header_ + kRecordOffsetSize); }
std::uint32_t RecordReader::dataSize() const { return LoadU32(header_ + kRecordOffsetDataSize); }
std::uint32_t RecordReader::framesOffset() const {
  return LoadU32(header_ + kRecordOffsetFramesStart);
}

// With no default case, compilers can warn when a new fault lacks its text; the last return covers
// values outside the enum.
const char* RecordReader::Describe(RecordFault fault) {
  switch (fault) {
    case RecordFault::kCannotOpen:
      return "the file cannot be opened or read";
    case RecordFault::kShortHeader:
      return "the file is shorter than the fixed header";
    case RecordFault::kBadTag:
      return "wrong tag in the fixed header";
    case RecordFault::kBadConstant:
      return "wrong constant in the fixed header";
    case RecordFault::kBadFramesOffset:
      return "the frames offset is not 192";
    case RecordFault::kSizeMismatch:
      return "the size does not match the file length";
    case RecordFault::kDataSizeMismatch:
      return "the frame data size does not match the size";
    case RecordFault::kTruncatedFrameHead:
      return "truncated frame header";
    case RecordFault::kTruncatedFrame:
      return "truncated frame: its header claims more bytes than the file holds";
    case RecordFault::kReadError:
      return "the frame bytes cannot be read";
  }
  return "unknown fault";
}

}  // namespace kavrel
