// tools/avo-tool/RecordReport.cpp - a walk over a record and the words for what it finds, and
// the finish of an interrupted one.
#include "tools/avo-tool/RecordReport.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/FileSystem.h"
#include "wire/ByteOrder.h"

namespace kavrel::avo {

namespace {

// Walks a record through a RecordReader, gathers totals and faults into one summary, puts faults
// into words, and turns an interrupted .tmp record into a finished one. FinishRecord builds on
// Summarize: it takes the end of the whole frames and the first and last frame times from the
// summary, cuts the file there, fills the header's fields and renames last. NotARecord reads
// header bytes the reader holds, so it comes after a successful open. FirstDamage picks the one
// fault to name and sets aside the two size-field faults this test recognises.
bool IsSizeField(RecordFault fault) {
  return fault == RecordFault::kSizeMismatch || fault == RecordFault::kDataSizeMismatch;
}

constexpr char kTmpSuffix[] = ".tmp";
// sizeof also counts the literal's closing zero, so one is taken off: 5 - 1 = 4.
constexpr std::size_t kTmpSuffixLength = sizeof kTmpSuffix - 1;

// Four header bytes as text, unprintable ones as '?'.
std::string TagText(const std::uint8_t* bytes) {
  std::string t;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(bytes[i]);
    // Bytes from 0x80 up become '?' whether char is signed (they are negative) or unsigned (they
    // exceed 0x7E).
    t += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return t;
}

// One write at offset; false when the seek or the write fails.
bool WriteAt(std::FILE* file, std::int64_t offset, const void* bytes, std::size_t length) {
  return platform::SeekFile(file, offset, SEEK_SET) &&
         std::fwrite(bytes, 1, length, file) == length;
}

}  // namespace

// After a failed open only opened and problems are set. After success the reader stays open,
// because callers go on to read the header through it.
RecordSummary Summarize(RecordReader& reader, const std::string& path) {
  RecordSummary s;
  s.opened = reader.Open(path);
  if (!s.opened) {
    s.problems = reader.problems();
    return s;
  }
  s.fileLength = reader.fileLength();
  s.unfinished = reader.unfinished();
  reader.Check();
  // Check walked the frames; walk again for the totals (the reader keeps no sums).
  reader.Rewind();
  RecordFrame frame;
  // Starting at the header's end gives a record without one whole frame a usable end: FinishRecord
  // cuts there and avo-tool check counts 0 frame bytes.
  s.wholeFramesEnd = kRecordHeaderSize;
  while (reader.NextFrame(&frame)) {
    if (s.frames == 0) {
      s.firstSeconds = frame.header.seconds;
    } else if (frame.header.seconds < s.lastSeconds) {
      // Each time is compared with the frame just before, not with the highest so far: 100, 105,
      // 103, 104 count as one step back, from 105 to 103. Later steps only raise the count.
      if (s.timeStepsBack++ == 0) {
        s.firstStepBackOffset = frame.offset;
        s.firstStepBackFrom = s.lastSeconds;
        s.firstStepBackTo = frame.header.seconds;
      }
    }
    s.lastSeconds = frame.header.seconds;
    ++s.frames;
    if (frame.header.videoLength > 0) ++s.videoFrames;
    s.videoBytes += frame.header.videoLength;
    s.audioBytes += frame.header.audioLength;
    s.wholeFramesEnd = frame.offset + frame.length;
  }
  // The second walk repeats the frame fault Check already found; keep each finding once.
  for (const RecordProblem& p : reader.problems()) {
    // A finding is known by its fault and offset together, so two different faults at one offset
    // both stay.
    bool seen = false;
    for (const RecordProblem& q : s.problems) {
      seen = seen || (q.fault == p.fault && q.offset == p.offset);
    }
    if (!seen) s.problems.push_back(p);
  }
  return s;
}

std::string NotARecord(const RecordReader& reader) {
  const std::uint8_t* h = reader.header();
  if (std::memcmp(h, "TAVO", 4) == 0 || std::memcmp(h + kRecordOffsetFormType, ".AVO", 4) == 0) {
    return "";
  }
  return "not a record file (it begins \"" + TagText(h) + "\", a record \"TAVO\")";
}

// The checks that refuse a file come before the first change to it. Then the order is cut, fill,
// rename, so the final name is given only to a file whose fields were written. The report may be
// partly filled when this returns false.
bool FinishRecord(const std::string& path, FinishReport* report, std::string* error) {
  // The length test comes first so the subtraction cannot wrap; it also refuses a bare ".tmp",
  // which would leave an empty final name.
  if (path.size() <= kTmpSuffixLength ||
      path.compare(path.size() - kTmpSuffixLength, kTmpSuffixLength, kTmpSuffix) != 0) {
    *error = "not the .tmp file of a record (its name ends in .tmp)";
    return false;
  }
  report->finalPath = path.substr(0, path.size() - kTmpSuffixLength);
  RecordReader reader;
  RecordSummary s = Summarize(reader, path);
  if (!s.opened) {
    *error = s.problems.empty() ? "cannot be read" : DescribeProblem(s.problems.front());
    return false;
  }
  if (const std::string none = NotARecord(reader); !none.empty()) {
    *error = none;
    return false;
  }
  for (const RecordProblem& p : s.problems) {
    // After a read error whole frames may still follow the unreadable place, and cutting at
    // wholeFramesEnd would lose them.
    if (p.fault == RecordFault::kReadError) {
      *error = DescribeProblem(p);
      return false;
    }
  }
  // Checked before anything is written; RenameNoReplace below covers a file that appears in the
  // meantime.
  if (platform::PathExists(report->finalPath.c_str())) {
    *error = report->finalPath + " exists already; it is never replaced";
    return false;
  }
  // The size at 4 counts the bytes after the first 12, in 32 bits.
  const std::uint64_t end = s.wholeFramesEnd;
  // Compared in 64 bits, because the cast for MakeFixUps below would silently drop the high bits.
  if (end - kRecordFileHeaderSize > std::numeric_limits<std::uint32_t>::max()) {
    *error = "the frames outgrow the record's 32-bit size field";
    return false;
  }
  // An open handle can block the resize or the rename on Windows. From here on only the summary's
  // values are used.
  reader.Close();

  report->frames = s.frames;
  report->fileLength = end;
  report->cutBytes = s.fileLength - end;
  if (report->cutBytes > 0) {
    std::error_code failed;
    std::filesystem::resize_file(path, end, failed);
    if (failed) {
      *error = "cannot take off the partial frame at offset " + std::to_string(end) + ": " +
               failed.message();
      return false;
    }
  }

  // Without frames both times are the one the header was started with.
  std::uint64_t first = s.firstSeconds;
  std::uint64_t last = s.lastSeconds;
  // "r+b" changes bytes in place; a "w" mode would empty the record.
  std::FILE* file = platform::OpenFile(path.c_str(), "r+b");
  if (file == nullptr) {
    *error = "cannot be opened for writing";
    return false;
  }
  if (s.frames == 0) {
    std::uint8_t word[4] = {};
    if (platform::SeekFile(file, kRecordOffsetFirstTime, SEEK_SET) &&
        std::fread(word, 1, sizeof word, file) == sizeof word) {
      // If this read fails, both times stay 0 from the empty summary.
      first = last = LoadU32(word);
    }
  }
  const RecordFixUps fix = RecordFormat::MakeFixUps(
      static_cast<std::uint32_t>(end - kRecordFileHeaderSize), first, last);
  std::uint8_t size[4], dataSize[4], firstTime[4], lastTime[4];
  StoreU32(size, fix.size);
  StoreU32(dataSize, fix.dataSize);
  StoreU32(firstTime, fix.firstFrameTime);
  StoreU32(lastTime, fix.lastFrameTime);
  const bool written = WriteAt(file, kRecordOffsetSize, size, sizeof size) &&
                       WriteAt(file, kRecordOffsetStartText, fix.startText, kRecordTimeTextSize) &&
                       WriteAt(file, kRecordOffsetEndText, fix.endText, kRecordTimeTextSize) &&
                       WriteAt(file, kRecordOffsetFirstTime, firstTime, sizeof firstTime) &&
                       WriteAt(file, kRecordOffsetLastTime, lastTime, sizeof lastTime) &&
                       WriteAt(file, kRecordOffsetDataSize, dataSize, sizeof dataSize);
  // fclose flushes what is still buffered, so its result counts as much as those of the writes.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    *error = "writing the header's fields failed";
    return false;
  }
  if (!platform::RenameNoReplace(path.c_str(), report->finalPath.c_str())) {
    *error = "cannot be named " + report->finalPath + " (the fields are filled; it keeps its name)";
    return false;
  }
  return true;
}

// The result points into the caller's vector and is valid only while that vector is unchanged. On
// equal offsets the earlier entry wins.
const RecordProblem* FirstDamage(const std::vector<RecordProblem>& problems) {
  const RecordProblem* first = nullptr;
  for (const RecordProblem& p : problems) {
    if (IsSizeField(p.fault)) continue;
    if (first == nullptr || p.offset < first->offset) first = &p;
  }
  if (first != nullptr) return first;
  // Reached when the list is empty, which gives null, or holds size-field faults only.
  for (const RecordProblem& p : problems) {
    if (first == nullptr || p.offset < first->offset) first = &p;
  }
  return first;
}

std::string ProblemText(const RecordProblem& p) {
  std::string text = RecordReader::Describe(p.fault);
  if (p.fault == RecordFault::kBadTag) {
    // Tags are four characters, stored as they read.
    auto tag = [](std::uint64_t v) {
      std::string t;
      for (int i = 0; i < 4; ++i) {
        // The tag's first character sits in the lowest byte: 0x4F564154 gives 54, 41, 56, 4F,
        // which reads "TAVO".
        const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
        t += (c >= 0x20 && c < 0x7F) ? c : '?';
      }
      return t;
    };
    return text + " (expected \"" + tag(p.expected) + "\", found \"" + tag(p.found) + "\")";
  }
  // Two zeros mean there are no values to show, so the fault's words stand alone.
  if (p.expected != 0 || p.found != 0) {
    text += " (expected " + std::to_string(p.expected) + ", found " + std::to_string(p.found) + ")";
  }
  return text;
}

std::string DescribeProblem(const RecordProblem& p) {
  return "offset " + std::to_string(p.offset) + ": " + ProblemText(p);
}

std::string PrettyTime(const std::string& text) {
  // Only a text of 14 characters is split; another length comes back unchanged.
  if (text.size() != 14) return text.empty() ? "-" : text;
  return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + " " +
         text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2);
}

}  // namespace kavrel::avo
