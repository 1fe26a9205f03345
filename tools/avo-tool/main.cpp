// tools/avo-tool/main.cpp - avo-tool: looks into local record files.
//
//   avo-tool info FILE [--json]           the header fields, frame count, byte totals, duration
//   avo-tool check FILE                   exit 0 only for a sound, finished record
//   avo-tool extract FILE --video OUT [--audio OUT]
//   avo-tool export FILE OUT.mp4|OUT.mkv [--audio-coding alaw|mulaw|s16le [--audio-rate N]
//                   [--audio-channels N]] [--verbose]
//                                         the video remuxed into a standard container, with
//                                         the audio when its coding is given
//   avo-tool finish FILE.tmp              an interrupted record made into a finished one
//
// Exit codes: 0 done (check: sound), 1 damaged, unreadable or not a record (finish: could not
// finish), 2 bad arguments, 3 (check) an unfinished record. A file that is not a record at all
// gets one line on standard error from every command.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/avo-tool/RecordExport.h"
#include "tools/avo-tool/RecordReport.h"

namespace {

using kavrel::RecordReader;
using kavrel::avo::RecordSummary;

// Parses the command line, runs one of five commands on a record file and turns the outcome into
// an exit code, with results on standard output and failures on standard error. Info and Check
// build on Summarize and turn away a file that is no record before using its header fields.
// Extract walks the frames itself in one pass. Export and Finish check the given name first, then
// leave the work to ExportRecord and FinishRecord. Success is a plain 0; the codes below cover the
// other outcomes.
constexpr int kExitDamaged = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitUnfinished = 3;

// Two digits a byte, high half first, with a space between bytes and none at the end: the bytes 10
// and 255 give "0a ff".
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The printable part of the file info bytes, up to the first zero byte.
std::string Printable(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count && bytes[i] != 0; ++i) {
    // A dot keeps the place of an unprintable byte, so 41 42 07 43 00 44 in hex gives "AB.C", and
    // the 44 after the zero is not shown.
    text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
  }
  return text;
}

// For a record that did not open. It names the first problem the reader listed and returns the
// exit code, so a caller can return the call itself.
int CannotRead(const std::string& path, const RecordSummary& s) {
  std::fprintf(stderr, "avo-tool: %s: ", path.c_str());
  if (!s.problems.empty()) {
    std::fprintf(stderr, "%s\n", kavrel::avo::DescribeProblem(s.problems.front()).c_str());
  } else {
    std::fprintf(stderr, "cannot be read\n");
  }
  return kExitDamaged;
}

// One line for a file that is no record at all; true when it was said.
bool SaidNotARecord(const std::string& path, const RecordReader& reader) {
  // Looks at the reader's header bytes, so callers test opened first.
  const std::string none = kavrel::avo::NotARecord(reader);
  if (none.empty()) return false;
  std::fprintf(stderr, "avo-tool: %s: %s\n", path.c_str(), none.c_str());
  return true;
}

// Returns 0 for a damaged or unfinished record as well, as long as its fields could be read: the
// state is told in the output, and scripts that need it as an exit code use check.
int Info(const std::string& path, bool json) {
  RecordReader reader;
  const RecordSummary s = kavrel::avo::Summarize(reader, path);
  if (!s.opened) return CannotRead(path, s);
  if (SaidNotARecord(path, reader)) return kExitDamaged;
  // Frame times that go back leave no duration to tell: the last minus the first would be
  // too short, or wrap below zero.
  const bool timesGoBack = s.timeStepsBack > 0;
  // Counted between the first and last frame's times in whole seconds, so frames at 100 and 160
  // give 60. The 0 chosen when times go back reaches neither output: the JSON gets null and the
  // text says unknown.
  const std::uint32_t duration = s.frames > 0 && !timesGoBack ? s.lastSeconds - s.firstSeconds : 0;
  if (json) {
    nlohmann::json j;
    j["file"] = path;
    j["finished"] = !s.unfinished;
    j["file_length"] = s.fileLength;
    j["size"] = reader.size();
    j["data_size"] = reader.dataSize();
    j["frames_offset"] = reader.framesOffset();
    j["file_info_hex"] = Hex(reader.fileInfo(), kavrel::kRecordFileInfoSize);
    // Printable keeps this to ASCII, which JSON text can hold; the hex field beside it keeps the
    // values that turn into dots here.
    j["file_info_text"] = Printable(reader.fileInfo(), kavrel::kRecordFileInfoSize);
    j["start_text"] = reader.startText();
    j["end_text"] = reader.endText();
    j["first_frame_time"] = reader.firstFrameTime();
    j["last_frame_time"] = reader.lastFrameTime();
    nlohmann::json video = nlohmann::json::array(), audio = nlohmann::json::array();
    for (std::size_t i = 0; i < kavrel::kRecordInfoWords; ++i) {
      video.push_back(reader.videoWord(i));
      audio.push_back(reader.audioWord(i));
    }
    j["video_words"] = video;
    j["audio_words"] = audio;
    j["frames"] = s.frames;
    j["video_frames"] = s.videoFrames;
    j["video_bytes"] = s.videoBytes;
    j["audio_bytes"] = s.audioBytes;
    // A default-made JSON value prints as null, which sets an unknown duration apart from a real
    // one of 0 seconds.
    j["duration_seconds"] = timesGoBack ? nlohmann::json() : nlohmann::json(duration);
    j["frame_times_going_back"] = s.timeStepsBack;
    // Says only that no fault was listed; whether the record was finished is told by "finished"
    // alone.
    j["sound"] = s.problems.empty();
    // Made as an array from the start, so a record without problems prints [] and not null.
    nlohmann::json problems = nlohmann::json::array();
    for (const auto& p : s.problems) problems.push_back(kavrel::avo::DescribeProblem(p));
    j["problems"] = problems;
    std::printf("%s\n", j.dump(2).c_str());
    return 0;
  }
  // Takes the getter as an argument so that video and audio words share one loop; the space goes
  // before every word but the first.
  auto words = [](auto get) {
    std::string text;
    for (std::size_t i = 0; i < kavrel::kRecordInfoWords; ++i) {
      text += (i > 0 ? " " : "") + std::to_string(get(i));
    }
    return text;
  };
  std::printf("file          %s (%s)\n", path.c_str(), s.unfinished ? "unfinished" : "finished");
  std::printf("length        %llu bytes\n", static_cast<unsigned long long>(s.fileLength));
  // The two offsets are written out in the text, not taken from the layout's constants, so a
  // change of the layout has to be repeated here.
  std::printf("size fields   %u at offset 4, %u at offset 184\n", reader.size(), reader.dataSize());
  std::printf("file info     %s  \"%s\"\n",
              Hex(reader.fileInfo(), kavrel::kRecordFileInfoSize).c_str(),
              Printable(reader.fileInfo(), kavrel::kRecordFileInfoSize).c_str());
  // The text and the number are separate header fields. Printing both lets the user see when they
  // disagree.
  std::printf("start         %s (frame time %u)\n",
              kavrel::avo::PrettyTime(reader.startText()).c_str(), reader.firstFrameTime());
  std::printf("end           %s (frame time %u)\n",
              kavrel::avo::PrettyTime(reader.endText()).c_str(), reader.lastFrameTime());
  std::printf("video words   %s\n",
              words([&](std::size_t i) { return reader.videoWord(i); }).c_str());
  std::printf("audio words   %s\n",
              words([&](std::size_t i) { return reader.audioWord(i); }).c_str());
  // The casts match %llu on every platform, since std::uint64_t is unsigned long on some and
  // unsigned long long on others.
  std::printf("frames        %llu (%llu with video)\n", static_cast<unsigned long long>(s.frames),
              static_cast<unsigned long long>(s.videoFrames));
  std::printf("video bytes   %llu\n", static_cast<unsigned long long>(s.videoBytes));
  std::printf("audio bytes   %llu\n", static_cast<unsigned long long>(s.audioBytes));
  if (timesGoBack) {
    std::printf(
        "duration      unknown: frame times go backwards %llu times, first at offset %llu "
        "(from %u to %u); frame times %u to %u\n",
        static_cast<unsigned long long>(s.timeStepsBack),
        static_cast<unsigned long long>(s.firstStepBackOffset), s.firstStepBackFrom,
        s.firstStepBackTo, s.firstSeconds, s.lastSeconds);
  } else {
    std::printf("duration      %u s (frame times %u to %u)\n", duration, s.firstSeconds,
                s.lastSeconds);
  }
  // The test also guards the dereference: FirstDamage returns null for an empty list and only
  // then.
  if (!s.problems.empty()) {
    std::printf("damage        %s (run avo-tool check)\n",
                kavrel::avo::DescribeProblem(*kavrel::avo::FirstDamage(s.problems)).c_str());
  }
  return 0;
}

// The order of the tests sets the exit code: unreadable, no record, unfinished, sound, damaged.
// Moving one changes what scripts see.
int Check(const std::string& path) {
  RecordReader reader;
  const RecordSummary s = kavrel::avo::Summarize(reader, path);
  if (!s.opened) return CannotRead(path, s);
  if (SaidNotARecord(path, reader)) return kExitDamaged;
  // Comes before the look at the problems, so an unfinished record gets code 3 even when faults
  // are listed; those are printed below it.
  if (s.unfinished) {
    std::printf(
        "%s: UNFINISHED: the record was never finished; it holds %llu whole frames "
        "(%llu bytes up to offset %llu)\n",
        path.c_str(), static_cast<unsigned long long>(s.frames),
        static_cast<unsigned long long>(s.wholeFramesEnd - kavrel::kRecordHeaderSize),
        static_cast<unsigned long long>(s.wholeFramesEnd));
    for (const auto& p : s.problems) {
      std::printf("  %s\n", kavrel::avo::DescribeProblem(p).c_str());
    }
    return kExitUnfinished;
  }
  if (s.problems.empty()) {
    std::printf("%s: OK: %llu frames fill the file exactly (%llu bytes)\n", path.c_str(),
                static_cast<unsigned long long>(s.frames),
                static_cast<unsigned long long>(s.fileLength));
    return 0;
  }
  // Not null here, since the empty list has returned above.
  const kavrel::RecordProblem* first = kavrel::avo::FirstDamage(s.problems);
  // The offset already stands in this line, so ProblemText is used; DescribeProblem would print it
  // twice.
  std::printf("%s: DAMAGED at offset %llu: %s\n", path.c_str(),
              static_cast<unsigned long long>(first->offset),
              kavrel::avo::ProblemText(*first).c_str());
  std::printf("  %llu whole frames can be read\n", static_cast<unsigned long long>(s.frames));
  for (const auto& p : s.problems) {
    // Compares addresses, not contents: first points into s.problems, so the loop must go by
    // reference for the finding already printed to be left out.
    if (&p != first) std::printf("  also %s\n", kavrel::avo::DescribeProblem(p).c_str());
  }
  return kExitDamaged;
}

// Opens the record before creating any output, so an input that cannot be opened leaves existing
// output files as they were. Frames are written as they are read, and what came out before a
// damage stays on disk.
int Extract(const std::string& path, const std::string& videoPath, const std::string& audioPath) {
  RecordReader reader;
  if (!reader.Open(path)) {
    // CannotRead looks only at the problems, so a summary holding nothing else is enough.
    RecordSummary s;
    s.problems = reader.problems();
    return CannotRead(path, s);
  }
  // Binary mode matters on Windows, where text mode would put a carriage return before each byte
  // 0x0A of the video. An existing file is emptied.
  std::ofstream video(videoPath, std::ios::binary | std::ios::trunc);
  if (!video) {
    std::fprintf(stderr, "avo-tool: cannot create '%s'\n", videoPath.c_str());
    return kExitDamaged;
  }
  std::ofstream audio;
  if (!audioPath.empty()) {
    audio.open(audioPath, std::ios::binary | std::ios::trunc);
    if (!audio) {
      std::fprintf(stderr, "avo-tool: cannot create '%s'\n", audioPath.c_str());
      return kExitDamaged;
    }
  }
  std::uint64_t frames = 0, videoBytes = 0, audioBytes = 0;
  kavrel::RecordFrame frame;
  while (reader.NextFrame(&frame)) {
    // A frame's bytes are its header, then its video, then its audio. With 1000 video and 160
    // audio bytes, the video is body 0 to 999 and the audio body 1000 to 1159.
    const char* body = reinterpret_cast<const char*>(frame.bytes) + kavrel::kFrameHeaderSize;
    video.write(body, frame.header.videoLength);
    // The stream is open only when an audio path was given; without one the audio bytes are
    // counted but not written.
    if (audio.is_open()) audio.write(body + frame.header.videoLength, frame.header.audioLength);
    ++frames;
    videoBytes += frame.header.videoLength;
    audioBytes += frame.header.audioLength;
  }
  // Closing flushes the last buffered bytes and marks the stream as failed if that goes wrong. A
  // stream's failed state stays set, so the one test after closing covers the writes in the loop
  // too.
  video.close();
  if (audio.is_open()) audio.close();
  if (!video || (!audioPath.empty() && !audio)) {
    std::fprintf(stderr, "avo-tool: writing the extracted bytes failed\n");
    return kExitDamaged;
  }
  std::printf("%s: %llu frames: %llu video bytes to %s", path.c_str(),
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(videoBytes),
              videoPath.c_str());
  if (!audioPath.empty()) {
    std::printf(", %llu audio bytes to %s", static_cast<unsigned long long>(audioBytes),
                audioPath.c_str());
  }
  std::printf("\n");
  // Comes after the totals, which hold for the frames that were written whether or not the record
  // is damaged.
  if (!reader.problems().empty()) {
    std::fprintf(
        stderr, "avo-tool: %s: stopped at the damage, %s\n", path.c_str(),
        kavrel::avo::DescribeProblem(*kavrel::avo::FirstDamage(reader.problems())).c_str());
    // Header faults alone do not stop the frames from coming out whole.
    for (const auto& p : reader.problems()) {
      // One of these three faults makes the exit code 1. With only other faults listed the message
      // above is still printed, but the command returns 0.
      if (p.fault == kavrel::RecordFault::kTruncatedFrame ||
          p.fault == kavrel::RecordFault::kTruncatedFrameHead ||
          p.fault == kavrel::RecordFault::kReadError) {
        return kExitDamaged;
      }
    }
  }
  return 0;
}

// True when OUT ends in an extension export writes: .mp4 or .mkv, in any case.
bool ExportsTo(const std::string& output) {
  const std::size_t dot = output.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "out.d/clip" has no extension
  // and is refused.
  if (dot == std::string::npos || output.find('/', dot) != std::string::npos) return false;
  std::string extension = output.substr(dot);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF. "clip.MP4" becomes ".mp4" and passes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mp4" || extension == ".mkv";
}

// The output's name is checked before the record is touched, so a wrong extension is a bad
// argument with code 2, while a failure inside ExportRecord gives 1.
int Export(const std::string& path, const std::string& output,
           const kavrel::avo::ExportAudio& audio, bool verbose) {
  if (!ExportsTo(output)) {
    std::fprintf(stderr,
                 "avo-tool: error: export writes .mp4 or .mkv files only, not '%s' (see --help)\n",
                 output.c_str());
    return kExitBadArguments;
  }
  kavrel::avo::ExportReport report;
  std::string error;
  if (!kavrel::avo::ExportRecord(path, output, audio, &report, &error, verbose)) {
    std::fprintf(stderr, "avo-tool: %s: %s\n", path.c_str(), error.c_str());
    return kExitDamaged;
  }
  // Milliseconds are divided as a double to keep the fraction: 12345 prints as 12.345 s.
  std::printf("%s: %llu video frames (%llu key frames), %s %dx%d, %.3f s, to %s\n", path.c_str(),
              static_cast<unsigned long long>(report.frames),
              static_cast<unsigned long long>(report.keyFrames), report.codec.c_str(), report.width,
              report.height, static_cast<double>(report.durationMs) / 1000, output.c_str());
  // An empty audioCodec means no audio track was made. The user is told so only after asking for
  // one with a coding.
  if (!report.audioCodec.empty()) {
    std::printf("%s: %llu audio frames (%s %d Hz, %d channel%s), %.3f s, as %s\n", path.c_str(),
                static_cast<unsigned long long>(report.audioFrames), audio.coding.c_str(),
                audio.rate, audio.channels, audio.channels == 1 ? "" : "s",
                static_cast<double>(report.audioDurationMs) / 1000, report.audioCodec.c_str());
  } else if (!audio.coding.empty()) {
    std::printf("%s: no audio in the record: video only\n", path.c_str());
  }
  // The export itself succeeded and its file stays, but the exit code is 1 so that a script
  // notices the missing rest.
  if (report.damaged) {
    std::fprintf(stderr, "avo-tool: %s: damaged; the frames before the damage were exported\n",
                 path.c_str());
    return kExitDamaged;
  }
  return 0;
}

// FinishRecord makes the same test of the name. It is repeated here so that a wrong name ends with
// code 2 for a bad argument and not with the 1 that a failed finish gives.
int Finish(const std::string& path) {
  // The length goes first: for a shorter path the subtraction would wrap and compare would throw
  // std::out_of_range.
  if (path.size() <= 4 || path.compare(path.size() - 4, 4, ".tmp") != 0) {
    std::fprintf(stderr,
                 "avo-tool: error: finish takes the .tmp file of an interrupted record, not '%s' "
                 "(see --help)\n",
                 path.c_str());
    return kExitBadArguments;
  }
  kavrel::avo::FinishReport report;
  std::string error;
  if (!kavrel::avo::FinishRecord(path, &report, &error)) {
    std::fprintf(stderr, "avo-tool: %s: %s\n", path.c_str(), error.c_str());
    return kExitDamaged;
  }
  std::printf("%s: finished as %s: %llu frames, %llu bytes", path.c_str(), report.finalPath.c_str(),
              static_cast<unsigned long long>(report.frames),
              static_cast<unsigned long long>(report.fileLength));
  // The note appears only when something was cut; a file ending exactly at a frame's end is
  // finished without it.
  if (report.cutBytes > 0) {
    std::printf(" (%llu bytes of a frame cut short at the end taken off)",
                static_cast<unsigned long long>(report.cutBytes));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

// Declares the subcommands, parses once, then calls the handler of the one that was given and
// returns its exit code.
int main(int argc, char** argv) {
  CLI::App app{"avo-tool: look into local record files (.avo)."};
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", std::string("avo-tool ") + KAVREL_TOOLS_VERSION);
  // Exactly one subcommand must be given. The last return of main relies on this when it takes
  // what is left to be extract.
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 done (check: a sound record), 1 damaged, unreadable or not a record "
      "(finish: not finished), 2 bad arguments, 3 (check) an unfinished record.");

  // Shared by the five subcommands, which works because only one is parsed in a run. CLI11 keeps
  // references to these variables, so they must live until parse is done.
  std::string file;
  bool json = false;
  CLI::App* info = app.add_subcommand(
      "info", "The header fields, frame count, video and audio byte totals and duration");
  info->add_option("FILE", file, "The record file")->required();
  info->add_flag("--json", json, "Print one JSON object instead of text");

  CLI::App* check =
      app.add_subcommand("check", "Validate the header and that the frames fill the file exactly");
  check->add_option("FILE", file, "The record file")->required();

  // audioOut stays empty without --audio, and Extract takes an empty path as a wish for no audio
  // file.
  std::string videoOut, audioOut;
  CLI::App* extract =
      app.add_subcommand("extract", "Write the video (and audio) bytes of every frame, in order");
  extract->add_option("FILE", file, "The record file")->required();
  extract->add_option("--video", videoOut, "Where the video bytes go")->required();
  extract->add_option("--audio", audioOut, "Where the audio bytes go");

  std::string exportOut;
  CLI::App* exportCommand = app.add_subcommand(
      "export", "Remux the video into an MP4 or Matroska file (by OUT's extension), as it is");
  exportCommand->add_option("FILE", file, "The record file")->required();
  exportCommand->add_option("OUT", exportOut, "The video file to write (.mp4 or .mkv)")->required();
  bool verbose = false;
  exportCommand->add_flag("--verbose", verbose, "Show FFmpeg's own messages as well");
  // Starts with the struct's defaults: an empty coding, which means no audio track, 8000 samples a
  // second and one channel.
  kavrel::avo::ExportAudio exportAudio;
  exportCommand
      ->add_option("--audio-coding", exportAudio.coding,
                   "How the record's audio is coded (the stream does not say): its audio then "
                   "goes in too, as AAC in MP4 and as 16-bit PCM in Matroska")
      ->check(CLI::IsMember({"alaw", "mulaw", "s16le"}));
  // Both ends of the range are allowed. capture_default_str puts the default of 8000 into the help
  // text.
  exportCommand->add_option("--audio-rate", exportAudio.rate, "The audio's samples a second")
      ->check(CLI::Range(1000, 96000))
      ->capture_default_str();
  exportCommand->add_option("--audio-channels", exportAudio.channels, "The audio's channels")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();

  CLI::App* finish = app.add_subcommand(
      "finish",
      "Finish the .tmp file of an interrupted record: fill its sizes and times from its frames "
      "and give it its name without .tmp (never replacing a file)");
  finish->add_option("FILE", file, "The record's .tmp file")->required();

  // CallForHelp and CallForVersion derive from ParseError, so they must be caught before it;
  // otherwise asking for help would print an error and return 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // exit prints the help text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11 has exit codes of its own for parse errors; returning ours keeps to the codes the
    // footer promises.
    std::fprintf(stderr, "avo-tool: error: %s (see --help)\n", e.what());
    return kExitBadArguments;
  }
  if (info->parsed()) return Info(file, json);
  if (check->parsed()) return Check(file);
  if (exportCommand->parsed()) return Export(file, exportOut, exportAudio, verbose);
  if (finish->parsed()) return Finish(file);
  // Only extract is left here, so a new subcommand needs its own test above this line.
  return Extract(file, videoOut, audioOut);
}
