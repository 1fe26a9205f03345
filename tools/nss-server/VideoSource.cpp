// tools/nss-server/VideoSource.cpp - see VideoSource.h.
#include "tools/nss-server/VideoSource.h"

#include <cstring>
#include <memory>

#include "tools/nss-server/SyntheticStream.h"
#include "tools/nss-server/TestPattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kavrel::nss {

namespace {

// Turns pictures into stream frames along two paths that meet in NssFrame, which puts the header
// before the video bytes. PatternEncoder draws a picture, converts it from RGB to the encoder's
// YUV format and sends it through libavcodec, one picture in and one frame out per successful Next
// call; Open has to succeed first. ReadMediaFile decodes no pictures: it takes the packets of the
// file's video stream, passes H.264 and H.265 through a bitstream filter and wraps each result.
// FFmpeg objects are released by destructors, so the early returns need no cleanup of their own.
constexpr int kMjpegQuality = 3;  // the JPEG quantiser scale: small is fine

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// A frame as the stream carries it, with its time in milliseconds from the stream's start.
std::vector<std::uint8_t> NssFrame(int width, int height, bool key, std::uint32_t startTime,
                                   std::int64_t ms, std::uint32_t index, const std::uint8_t* data,
                                   std::size_t length) {
  // The length field counts the video bytes alone, without the header. Time is split into whole
  // seconds and a remainder: ms 1234 with startTime 100 gives 101 and 234. Callers keep the size
  // within 16 bits and ms at zero or above, since the casts here would cut anything else.
  std::vector<std::uint8_t> frame(kFrameHeaderSize + length, 0);
  StoreU16(frame.data() + 0, static_cast<std::uint16_t>(width));
  StoreU16(frame.data() + 2, static_cast<std::uint16_t>(height));
  StoreU16(frame.data() + 4, key ? kKeyFrameInfo3 : kOtherFrameInfo3);
  StoreU16(frame.data() + 6, static_cast<std::uint16_t>(ms % 1000));
  StoreU32(frame.data() + 8, startTime + static_cast<std::uint32_t>(ms / 1000));
  StoreU32(frame.data() + 12, static_cast<std::uint32_t>(length));
  StoreU32(frame.data() + 16, index);
  std::memcpy(frame.data() + kFrameHeaderSize, data, length);
  return frame;
}

struct Encoder {
  AVCodecContext* context = nullptr;
  AVFrame* picture = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  // Each of these calls accepts null, so an Encoder that OpenEncoder left half filled is released
  // correctly.
  ~Encoder() {
    avcodec_free_context(&context);
    av_frame_free(&picture);
    av_packet_free(&packet);
    sws_freeContext(scaler);
  }
};

bool OpenEncoder(const PatternVideo& video, Encoder* e, std::string* error) {
  const bool mjpeg = video.codec == "mjpeg";
  const AVCodec* codec = video.codec == "h264"   ? avcodec_find_encoder_by_name("libx264")
                         : video.codec == "h265" ? avcodec_find_encoder_by_name("libx265")
                         : mjpeg                 ? avcodec_find_encoder(AV_CODEC_ID_MJPEG)
                                                 : nullptr;
  if (codec == nullptr) {
    *error = "no encoder for --video " + video.codec + " in this FFmpeg";
    return false;
  }
  e->context = avcodec_alloc_context3(codec);
  e->picture = av_frame_alloc();
  e->packet = av_packet_alloc();
  if (e->context == nullptr || e->picture == nullptr || e->packet == nullptr) {
    *error = "out of memory";
    return false;
  }
  AVCodecContext* c = e->context;
  c->width = video.width;
  c->height = video.height;
  // One tick is one picture, so Next can use the picture number as its pts.
  c->time_base = AVRational{1, static_cast<int>(video.fps)};
  c->framerate = AVRational{static_cast<int>(video.fps), 1};
  c->gop_size = static_cast<int>(video.gop != 0 ? video.gop : video.fps);
  c->max_b_frames = 0;
  c->thread_count = 1;
  c->pix_fmt = mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  if (mjpeg) {
    // With this flag the encoder works at the fixed quantiser in global_quality, which is given in
    // lambda units, hence the factor.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * kMjpegQuality;
  } else {
    // One packet out for every picture in, with the parameter sets at every key frame.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (video.codec == "h265") {
      av_opt_set(c->priv_data, "x265-params", "log-level=none:repeat-headers=1", 0);
    } else {
      av_opt_set(c->priv_data, "x264-params", "repeat-headers=1", 0);
    }
  }
  const int opened = avcodec_open2(c, codec, nullptr);
  if (opened < 0) {
    *error = "cannot open the " + video.codec + " encoder: " + AvError(opened);
    return false;
  }
  // av_frame_get_buffer sizes the planes from these three fields, so they have to be set before
  // it.
  e->picture->format = c->pix_fmt;
  e->picture->width = c->width;
  e->picture->height = c->height;
  if (av_frame_get_buffer(e->picture, 0) < 0) {
    *error = "out of memory";
    return false;
  }
  e->scaler = sws_getContext(c->width, c->height, AV_PIX_FMT_RGB24, c->width, c->height, c->pix_fmt,
                             SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (e->scaler == nullptr) {
    *error = "cannot convert the pattern for the encoder";
    return false;
  }
  return true;
}

}  // namespace

struct PatternEncoder::State {
  PatternVideo video;
  Encoder encoder;
  std::vector<std::uint8_t> rgb;
  std::uint32_t next = 0;  // the number of the next picture
};

PatternEncoder::PatternEncoder() = default;
// The header only declares State, and the unique_ptr needs the full type to destroy it, so the
// destructor is defined here.
PatternEncoder::~PatternEncoder() = default;

bool PatternEncoder::Open(const PatternVideo& video, std::string* error) {
  // A failed Open leaves the object closed, even if it was open before: state_ is set again only
  // once everything has succeeded. A successful one starts over at picture 0.
  state_.reset();
  // The encoders get 4:2:0 pictures, where one chroma sample covers 2x2 pixels, hence the even
  // sizes.
  if (video.width < 16 || video.height < 16 || video.width > 4096 || video.height > 4096 ||
      video.width % 2 != 0 || video.height % 2 != 0) {
    *error = "the picture size must be even, 16x16 to 4096x4096";
    return false;
  }
  if (video.fps == 0) {
    *error = "real video needs a frame rate";
    return false;
  }
  av_log_set_level(AV_LOG_ERROR);
  auto state = std::make_unique<State>();
  state->video = video;
  if (!OpenEncoder(video, &state->encoder, error)) return false;
  state->rgb.resize(static_cast<std::size_t>(video.width) * video.height * 3);
  state_ = std::move(state);
  return true;
}

bool PatternEncoder::Next(std::vector<std::uint8_t>* frame, std::string* error) {
  if (!state_) {
    *error = "the pattern encoder is not open";
    return false;
  }
  State& s = *state_;
  const PatternVideo& video = s.video;
  Encoder& e = s.encoder;
  const std::uint32_t n = s.next;
  DrawPattern(video.width, video.height, n, s.rgb.data());
  // The encoder may still hold a reference to the last picture's buffers; this gives the frame
  // fresh ones in that case, so that sws_scale does not overwrite them.
  if (av_frame_make_writable(e.picture) < 0) {
    *error = "out of memory";
    return false;
  }
  const std::uint8_t* planes[1] = {s.rgb.data()};
  const int strides[1] = {video.width * 3};
  sws_scale(e.scaler, planes, strides, 0, video.height, e.picture->data, e.picture->linesize);
  e.picture->pts = n;
  const int sent = avcodec_send_frame(e.context, e.picture);
  if (sent < 0) {
    *error = "the encoder refused frame " + std::to_string(n) + ": " + AvError(sent);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  bool key = false;
  // Takes whatever is ready until the encoder wants more input or fails. Several packets would be
  // joined into one frame, which counts as a key frame if one of them is.
  while (avcodec_receive_packet(e.context, e.packet) == 0) {
    bytes.insert(bytes.end(), e.packet->data, e.packet->data + e.packet->size);
    key = key || (e.packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(e.packet);
  }
  if (bytes.empty()) {
    *error = "the encoder held frame " + std::to_string(n) + " back";
    return false;
  }
  // Worked out from n each time, so rounding does not add up: at 30 fps picture 1 is at 33 ms and
  // picture 31 at 1033.
  const std::int64_t ms = std::int64_t{n} * 1000 / video.fps;
  *frame =
      NssFrame(video.width, video.height, key, video.startTime, ms, n, bytes.data(), bytes.size());
  ++s.next;
  return true;
}

bool EncodePattern(const PatternVideo& video, std::vector<std::vector<std::uint8_t>>* frames,
                   std::string* error) {
  PatternEncoder encoder;
  if (!encoder.Open(video, error)) return false;
  std::vector<std::uint8_t> frame;
  for (std::uint32_t n = 0; n < video.frames; ++n) {
    if (!encoder.Next(&frame, error)) return false;
    frames->push_back(std::move(frame));
  }
  return true;
}

bool ReadMediaFile(const std::string& path, std::int64_t limit, std::uint32_t startTime,
                   SourceVideo* video, std::vector<std::vector<std::uint8_t>>* frames,
                   std::string* error) {
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* format = nullptr;
  int result = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  if (result < 0) {
    *error = "cannot open " + path + ": " + AvError(result);
    return false;
  }
  // The guard holds the address of the pointer, as avformat_close_input wants it. It comes after
  // the open because a failed open has already freed the context.
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closeFormat(
      &format, [](AVFormatContext** f) { avformat_close_input(f); });
  if ((result = avformat_find_stream_info(format, nullptr)) < 0) {
    *error = "cannot read " + path + ": " + AvError(result);
    return false;
  }
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    *error = path + " holds no video stream";
    return false;
  }
  AVStream* stream = format->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  const char* filter = nullptr;
  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
      video->codec = "h264";
      filter = "h264_mp4toannexb";
      break;
    case AV_CODEC_ID_HEVC:
      video->codec = "h265";
      filter = "hevc_mp4toannexb";
      break;
    case AV_CODEC_ID_MJPEG:
      video->codec = "mjpeg";
      break;
    default:
      *error = path + ": the video is " + avcodec_get_name(par->codec_id) +
               "; only H.264, H.265 and MJPEG can be sent";
      return false;
  }
  if (par->width <= 0 || par->height <= 0 || par->width > 0xFFFF || par->height > 0xFFFF) {
    *error = path + ": the video has no usable picture size";
    return false;
  }
  video->width = par->width;
  video->height = par->height;
  video->fps = stream->avg_frame_rate.den > 0 ? av_q2d(stream->avg_frame_rate) : 0;

  // MP4 and Matroska keep H.264 and H.265 with length prefixes and the parameter sets apart;
  // the filter turns them into Annex B with the parameter sets at every key frame.
  AVBSFContext* bsf = nullptr;
  // The pointer is read when the guard runs, so the guard may be set up while bsf is still null;
  // for MJPEG it stays null and nothing is freed.
  std::unique_ptr<AVBSFContext*, void (*)(AVBSFContext**)> freeBsf(
      &bsf, [](AVBSFContext** b) { av_bsf_free(b); });
  if (filter != nullptr) {
    const AVBitStreamFilter* kind = av_bsf_get_by_name(filter);
    bool ready = kind != nullptr && av_bsf_alloc(kind, &bsf) >= 0 &&
                 avcodec_parameters_copy(bsf->par_in, par) >= 0;
    if (ready) {
      // av_bsf_init reads par_in and time_base_in, so both are filled in before it.
      bsf->time_base_in = stream->time_base;
      ready = av_bsf_init(bsf) >= 0;
    }
    if (!ready) {
      *error = "cannot set up the " + std::string(filter) + " filter";
      return false;
    }
  }
  AVPacket* packet = av_packet_alloc();
  std::unique_ptr<AVPacket*, void (*)(AVPacket**)> freePacket(
      &packet, [](AVPacket** p) { av_packet_free(p); });
  std::int64_t firstTime = AV_NOPTS_VALUE;
  // Numbers a frame by the list's current size, so entries already there would shift the numbering
  // and count towards limit.
  auto take = [&](AVPacket* p) {
    // Frame times from the decoding order's stamps: they only ever grow, as the player's
    // presentation clock and the record expect.
    std::int64_t stamp = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    if (stamp == AV_NOPTS_VALUE) stamp = 0;
    if (firstTime == AV_NOPTS_VALUE) firstTime = stamp;
    // With a time base of 1/90000 and stamps 3000 apart, frames fall at 0, 33 and 67 ms.
    const std::int64_t ms = av_rescale_q(stamp - firstTime, stream->time_base, AVRational{1, 1000});
    frames->push_back(NssFrame(
        video->width, video->height, (p->flags & AV_PKT_FLAG_KEY) != 0, startTime, ms < 0 ? 0 : ms,
        static_cast<std::uint32_t>(frames->size()), p->data, static_cast<std::size_t>(p->size)));
  };
  // A negative limit means no limit. With 0 nothing is read, and an empty list ends as the
  // no-frames error below.
  auto full = [&] { return limit >= 0 && static_cast<std::int64_t>(frames->size()) >= limit; };
  while (!full() && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index != index || packet->size <= 0) {
      av_packet_unref(packet);
      continue;
    }
    if (bsf == nullptr) {
      take(packet);
      av_packet_unref(packet);
      continue;
    }
    // On success the filter takes over the packet's data and leaves packet blank, so it can be
    // reused for the output below. On failure it still belongs to this loop, and the packet is
    // skipped.
    if (av_bsf_send_packet(bsf, packet) < 0) {
      av_packet_unref(packet);
      continue;
    }
    while (!full() && av_bsf_receive_packet(bsf, packet) == 0) {
      take(packet);
      av_packet_unref(packet);
    }
  }
  if (frames->empty()) {
    *error = path + ": no video frames";
    return false;
  }
  return true;
}

}  // namespace kavrel::nss
