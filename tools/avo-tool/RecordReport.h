// tools/avo-tool/RecordReport.h - what avo-tool finds in a record file: its header fields, a
// walk over its frames and the damage it names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/RecordReader.h"

namespace kavrel::avo {

// The result of one walk over a record.
struct RecordSummary {
  bool opened = false;      // a fixed header could be read
  bool unfinished = false;  // a .tmp name, or both size fields still 0
  std::uint64_t fileLength = 0;
  std::uint64_t frames = 0;  // whole frames, up to the first damage
  std::uint64_t videoFrames = 0;
  std::uint64_t videoBytes = 0;
  std::uint64_t audioBytes = 0;
  std::uint32_t firstSeconds = 0;  // of the first and the last whole frame
  std::uint32_t lastSeconds = 0;
  // Frames whose time is earlier than the frame's before them (a clock set back, or frames
  // out of order): the record then has no duration to tell. The first one, at its offset.
  std::uint64_t timeStepsBack = 0;
  std::uint64_t firstStepBackOffset = 0;
  std::uint32_t firstStepBackFrom = 0;  // the frame time before it, and its own
  std::uint32_t firstStepBackTo = 0;
  std::uint64_t wholeFramesEnd = 0;  // where the last whole frame ends
  std::vector<RecordProblem> problems;
};

// Opens reader on path and walks every frame, checking the header and the size fields.
RecordSummary Summarize(RecordReader& reader, const std::string& path);

// The finding that locates the damage: the lowest offset among the faults of the header's
// structure and of the frames; the size fields' disagreement only when nothing else is wrong
// (a cut file also disagrees with its size field, but the cut is the damage). Null when sound.
const RecordProblem* FirstDamage(const std::vector<RecordProblem>& problems);

// "the size does not match the file length (expected 1680, found 2000)".
std::string ProblemText(const RecordProblem& problem);
// "offset 4: the size does not match the file length (expected 1680, found 2000)".
std::string DescribeProblem(const RecordProblem& problem);

// The time text of the header ("20260101000000") as "2026-01-01 00:00:00"; "-" when empty.
std::string PrettyTime(const std::string& text);

}  // namespace kavrel::avo
