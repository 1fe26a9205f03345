// tools/avo-tool/RecordReport.cpp - a walk over a record and the words for what it finds.
#include "tools/avo-tool/RecordReport.h"

namespace kavrel::avo {

namespace {

bool IsSizeField(RecordFault fault) {
  return fault == RecordFault::kSizeMismatch || fault == RecordFault::kDataSizeMismatch;
}

}  // namespace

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
  s.wholeFramesEnd = kRecordHeaderSize;
  while (reader.NextFrame(&frame)) {
    if (s.frames == 0) {
      s.firstSeconds = frame.header.seconds;
    } else if (frame.header.seconds < s.lastSeconds) {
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
    bool seen = false;
    for (const RecordProblem& q : s.problems) {
      seen = seen || (q.fault == p.fault && q.offset == p.offset);
    }
    if (!seen) s.problems.push_back(p);
  }
  return s;
}

const RecordProblem* FirstDamage(const std::vector<RecordProblem>& problems) {
  const RecordProblem* first = nullptr;
  for (const RecordProblem& p : problems) {
    if (IsSizeField(p.fault)) continue;
    if (first == nullptr || p.offset < first->offset) first = &p;
  }
  if (first != nullptr) return first;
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
        const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
        t += (c >= 0x20 && c < 0x7F) ? c : '?';
      }
      return t;
    };
    return text + " (expected \"" + tag(p.expected) + "\", found \"" + tag(p.found) + "\")";
  }
  if (p.expected != 0 || p.found != 0) {
    text += " (expected " + std::to_string(p.expected) + ", found " + std::to_string(p.found) + ")";
  }
  return text;
}

std::string DescribeProblem(const RecordProblem& p) {
  return "offset " + std::to_string(p.offset) + ": " + ProblemText(p);
}

std::string PrettyTime(const std::string& text) {
  if (text.size() != 14) return text.empty() ? "-" : text;
  return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + " " +
         text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2);
}

}  // namespace kavrel::avo
