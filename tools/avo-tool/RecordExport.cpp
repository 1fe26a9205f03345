// tools/avo-tool/RecordExport.cpp - see RecordExport.h.
#include "tools/avo-tool/RecordExport.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/Bitstream.h"
#include "record/RecordReader.h"
#include "tools/avo-tool/ExportAudio.h"
#include "tools/avo-tool/RecordReport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace kavrel::avo {

namespace {

constexpr AVRational kMilliseconds{1, 1000};
constexpr std::int64_t kDefaultFrameMs = 40;  // a lone frame's duration: 25 frames a second

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

AVCodecID CodecId(codec::VideoCodec codec) {
  switch (codec) {
    case codec::VideoCodec::kH264:
      return AV_CODEC_ID_H264;
    case codec::VideoCodec::kH265:
      return AV_CODEC_ID_HEVC;
    case codec::VideoCodec::kMjpeg:
      return AV_CODEC_ID_MJPEG;
    case codec::VideoCodec::kUnknown:
      break;
  }
  return AV_CODEC_ID_NONE;
}

// The NAL unit types of the parameter sets a container's decoder configuration needs: H.264
// SPS 7 and PPS 8 (the low five bits of the header byte); H.265 VPS 32, SPS 33 and PPS 34 (bits
// 1 to 6 of the first header byte).
enum ParameterSet { kVps, kSps, kPps, kSetKinds };

int SetKind(codec::VideoCodec codec, std::uint8_t header) {
  if (codec == codec::VideoCodec::kH264) {
    switch (header & 0x1F) {
      case 7:
        return kSps;
      case 8:
        return kPps;
      default:
        return -1;
    }
  }
  switch ((header >> 1) & 0x3F) {
    case 32:
      return kVps;
    case 33:
      return kSps;
    case 34:
      return kPps;
    default:
      return -1;
  }
}

// The smallest useful parameter set: its NAL header and something after it. An H.264 SPS also
// gives the avcC record its profile, constraint flags and level, the three bytes after its header.
std::size_t MinimumSetBytes(codec::VideoCodec codec, int kind) {
  if (codec == codec::VideoCodec::kH264) return kind == kSps ? 4 : 2;
  return 3;
}

// The parameter sets of a key frame, each behind a four-byte start code: the containers keep
// them apart from the packets (the muxers turn them into their own form). Empty unless the
// frame brings every set its codec needs (H.264 SPS and PPS; H.265 VPS, SPS and PPS), none of
// them cut down to its header.
std::vector<std::uint8_t> ParameterSets(codec::VideoCodec codec, const std::uint8_t* data,
                                        std::size_t length) {
  static const std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::vector<std::uint8_t> sets;
  bool have[kSetKinds] = {codec == codec::VideoCodec::kH264, false, false};  // H.264 has no VPS
  codec::NalUnitReader reader(data, length);
  codec::NalUnit nal;
  while (reader.Next(&nal)) {
    if (!codec::IsParameterSetHeader(codec, nal.data[0])) continue;
    const int kind = SetKind(codec, nal.data[0]);
    if (kind < 0) continue;
    if (nal.size < MinimumSetBytes(codec, kind)) return {};
    have[kind] = true;
    sets.insert(sets.end(), kStartCode, kStartCode + sizeof kStartCode);
    sets.insert(sets.end(), nal.data, nal.data + nal.size);
  }
  for (bool h : have) {
    if (!h) return {};
  }
  return sets;
}

// A fault of the fixed header that says the file is not a record at all (a WAV file is also
// tagged RIFF), as against the size fields of a record that was cut or never finished.
bool IsNotARecord(RecordFault fault) {
  return fault == RecordFault::kBadTag || fault == RecordFault::kBadConstant ||
         fault == RecordFault::kBadFramesOffset;
}

std::int64_t FrameMs(const FrameHeader& h) { return std::int64_t{h.seconds} * 1000 + h.subSecond; }

struct Output {
  AVFormatContext* format = nullptr;
  bool opened = false;
  ~Output() {
    if (format == nullptr) return;
    if (opened) avio_closep(&format->pb);
    avformat_free_context(format);
  }
};

}  // namespace

bool ExportRecord(const std::string& input, const std::string& output, const ExportAudio& audio,
                  ExportReport* report, std::string* error, bool verbose) {
  // FFmpeg speaks for itself only when asked to; every failure is told through *error.
  av_log_set_level(verbose ? AV_LOG_VERBOSE : AV_LOG_QUIET);
  RecordReader reader;
  if (!reader.Open(input)) {
    *error = "cannot read the record";
    return false;
  }

  for (const RecordProblem& p : reader.problems()) {
    if (IsNotARecord(p.fault)) {
      *error = "not a record file: " + DescribeProblem(p);
      return false;
    }
  }

  // First pass: the codec and the picture size from the first frame that shows them, the
  // parameter sets from the first key frame that brings them whole. A track holds one codec:
  // a record whose frames show two is refused, since no player could decode the file.
  codec::VideoCodec codec = codec::VideoCodec::kUnknown;
  std::uint64_t codecOffset = 0;
  std::vector<std::uint8_t> extradata;
  bool hasAudio = false;
  RecordFrame frame;
  while (reader.NextFrame(&frame)) {
    hasAudio = hasAudio || frame.header.audioLength > 0;
    if (!frame.header.IsVideo()) continue;
    const std::uint8_t* video = frame.bytes + kFrameHeaderSize;
    const codec::VideoCodec shown = codec::SniffCodec(video, frame.header.videoLength);
    if (shown == codec::VideoCodec::kUnknown) continue;
    if (codec == codec::VideoCodec::kUnknown) {
      codec = shown;
      codecOffset = frame.offset;
      report->width = frame.header.videoInfo1;
      report->height = frame.header.videoInfo2;
    } else if (shown != codec) {
      *error = std::string("the record mixes codecs: ") + codec::CodecName(codec) +
               " from offset " + std::to_string(codecOffset) + ", " + codec::CodecName(shown) +
               " at offset " + std::to_string(frame.offset) + "; one track holds one codec";
      return false;
    }
    if (codec != codec::VideoCodec::kMjpeg && extradata.empty()) {
      extradata = ParameterSets(codec, video, frame.header.videoLength);
    }
  }
  if (codec == codec::VideoCodec::kUnknown) {
    *error = "the record holds no H.264, H.265 or MJPEG video";
    return false;
  }
  if (codec != codec::VideoCodec::kMjpeg && extradata.empty()) {
    *error = std::string("no key frame of the record brings whole ") + codec::CodecName(codec) +
             " parameter sets (" +
             (codec == codec::VideoCodec::kH264 ? "SPS and PPS" : "VPS, SPS and PPS") +
             "): they are missing or empty, and a decoder cannot start without them";
    return false;
  }
  if (report->width <= 0 || report->height <= 0) {
    *error = "the record's frames give no picture size";
    return false;
  }
  report->codec = codec::CodecName(codec);

  Output out;
  int result = avformat_alloc_output_context2(&out.format, nullptr, nullptr, output.c_str());
  if (result < 0 || out.format == nullptr) {
    *error = "no container for '" + output + "' (use .mp4 or .mkv)";
    return false;
  }
  AVStream* stream = avformat_new_stream(out.format, nullptr);
  if (stream == nullptr) {
    *error = "out of memory";
    return false;
  }
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = CodecId(codec);
  par->width = report->width;
  par->height = report->height;
  if (!extradata.empty()) {
    par->extradata =
        static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) {
      *error = "out of memory";
      return false;
    }
    std::memcpy(par->extradata, extradata.data(), extradata.size());
    par->extradata_size = static_cast<int>(extradata.size());
  }
  stream->time_base = kMilliseconds;
  // The audio track, when the record has audio and the user said how it is coded.
  AudioTrack track;
  const bool withAudio = hasAudio && !audio.coding.empty();
  if (withAudio && !track.Add(out.format, audio, error)) return false;
  if ((result = avio_open(&out.format->pb, output.c_str(), AVIO_FLAG_WRITE)) < 0) {
    *error = "cannot create '" + output + "': " + AvError(result);
    return false;
  }
  out.opened = true;
  auto fail = [&](const std::string& message) {
    *error = message;
    avio_closep(&out.format->pb);
    out.opened = false;
    std::remove(output.c_str());
    return false;
  };
  if ((result = avformat_write_header(out.format, nullptr)) < 0) {
    return fail("cannot write the container header: " + AvError(result));
  }

  // Second pass: every video frame, one packet each. A packet waits for the next one, whose
  // time gives its duration.
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return fail("out of memory");
  std::vector<std::uint8_t> held;
  bool holding = false;
  bool heldKey = false;
  std::int64_t heldMs = 0;
  std::int64_t firstMs = 0;
  std::int64_t lastDuration = kDefaultFrameMs;
  auto write = [&](std::int64_t duration) {
    packet->data = held.data();
    packet->size = static_cast<int>(held.size());
    packet->stream_index = stream->index;
    packet->pts = packet->dts = heldMs - firstMs;
    packet->duration = duration;
    packet->flags = heldKey ? AV_PKT_FLAG_KEY : 0;
    av_packet_rescale_ts(packet, kMilliseconds, stream->time_base);
    const int written = withAudio ? av_interleaved_write_frame(out.format, packet)
                                  : av_write_frame(out.format, packet);
    packet->data = nullptr;
    packet->size = 0;
    return written;
  };
  reader.Rewind();
  bool anyVideo = false;
  while (reader.NextFrame(&frame)) {
    if (withAudio && frame.header.audioLength > 0 && anyVideo) {
      // On the video's time line; audio before the first picture is left out.
      if (!track.Frame(frame.bytes + kFrameHeaderSize + frame.header.videoLength,
                       frame.header.audioLength, FrameMs(frame.header) - firstMs, error)) {
        av_packet_free(&packet);
        return fail(*error);
      }
    }
    if (!frame.header.IsVideo()) continue;
    const std::uint8_t* video = frame.bytes + kFrameHeaderSize;
    std::int64_t ms = FrameMs(frame.header);
    if (holding) {
      // Times only grow in a container: a frame stamped no later than the one before it (two
      // frames within one millisecond, a clock step back) goes one millisecond after it.
      if (ms <= heldMs) ms = heldMs + 1;
      lastDuration = ms - heldMs;
      if ((result = write(lastDuration)) < 0) {
        av_packet_free(&packet);
        return fail("cannot write a frame: " + AvError(result));
      }
    } else {
      firstMs = ms;
      // The first picture's frame carries audio of its own time: the track starts with it.
      if (withAudio && frame.header.audioLength > 0 &&
          !track.Frame(video + frame.header.videoLength, frame.header.audioLength, 0, error)) {
        av_packet_free(&packet);
        return fail(*error);
      }
    }
    anyVideo = true;
    held.assign(video, video + frame.header.videoLength);
    heldMs = ms;
    heldKey = codec::IsKeyFrame(codec, video, frame.header.videoLength);
    holding = true;
    ++report->frames;
    if (heldKey) ++report->keyFrames;
  }
  if (holding && (result = write(lastDuration)) < 0) {
    av_packet_free(&packet);
    return fail("cannot write a frame: " + AvError(result));
  }
  av_packet_free(&packet);
  report->durationMs = holding ? heldMs - firstMs + lastDuration : 0;
  if (withAudio) {
    if (!track.Finish(error)) return fail(*error);
    report->audioFrames = track.frames();
    report->audioDurationMs = track.durationMs();
    report->audioCodec = track.codecName();
  }
  if ((result = av_write_trailer(out.format)) < 0) {
    return fail("cannot finish the container: " + AvError(result));
  }
  for (const auto& p : reader.problems()) {
    if (p.fault == RecordFault::kTruncatedFrame || p.fault == RecordFault::kTruncatedFrameHead ||
        p.fault == RecordFault::kReadError) {
      report->damaged = true;
    }
  }
  return true;
}

}  // namespace kavrel::avo
