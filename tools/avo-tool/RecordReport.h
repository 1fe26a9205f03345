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

// Empty for a file that is a record, sound or not; otherwise why it is none, in one phrase. A
// record carries "TAVO" at 0 or ".AVO" at 8: a file with neither (a WAV file, also tagged
// RIFF-like) is no record whose fields could mean anything, while one damaged tag of the two
// leaves a damaged record. Needs an opened reader.
std::string NotARecord(const RecordReader& reader);

// What `avo-tool finish` did to the .tmp file of an interrupted record.
struct FinishReport {
  std::string finalPath;         // the .tmp name without ".tmp", which the record now has
  std::uint64_t frames = 0;      // whole frames the record holds
  std::uint64_t fileLength = 0;  // after the finish
  std::uint64_t cutBytes = 0;    // bytes of a frame cut short at the end, taken off
};

// Turns the .tmp file of a record that was never finished (its writer stopped before
// StopLocalRecord) into the record StopLocalRecord would have made: a partial frame at the end
// is taken off, the size fields and the times of the first and last frame are filled from the
// frames, and the file takes the name without ".tmp", never replacing a file. False with
// *error when path does not end in ".tmp", is no record, the final name exists, the record
// would outgrow its 32-bit size field, or a write or the rename fails.
bool FinishRecord(const std::string& path, FinishReport* report, std::string* error);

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
