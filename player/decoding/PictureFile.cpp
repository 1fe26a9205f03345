// player/decoding/PictureFile.cpp - snapshots as BMP (written here) or PNG (libavcodec's
// encoder).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vardo {

namespace {

// Pixels start at byte 14 + 40 = 54. EncodeBmp's field positions count from the start of the file,
// so the info header's own fields begin at 14.
constexpr std::size_t kBmpFileHeader = 14;
constexpr std::size_t kBmpInfoHeader = 40;
constexpr std::uint16_t kBmpBitsPerPixel = 24;
constexpr std::int32_t kBmpPixelsPerMetre = 2835;  // 72 dpi

// Shifts put the low byte first whatever the host's byte order: 24 is stored as 24, 0.
void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Without the length test, size() - 4 would wrap round for a shorter path and substr would throw.
// Only ASCII letters are folded, so the locale plays no part.
bool EndsWithPng(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".png";
}

// The libav free functions take the pointer's address and null it. Here that is the deleter's own
// copy, which is enough because unique_ptr gives up its pointer itself.
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Fills out only on success; every early return frees what was allocated through the unique_ptrs.
bool EncodePng(const Picture& picture, std::vector<std::uint8_t>* out) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) return false;
  std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!context || !frame || !packet) return false;
  context->width = picture.width;
  context->height = picture.height;
  context->pix_fmt = AV_PIX_FMT_RGB24;
  context->time_base = AVRational{1, 1};
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return false;
  // av_frame_get_buffer sizes its allocation from these three fields, so they are set before it.
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = picture.width;
  frame->height = picture.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
  // Row by row, because the frame's linesize may be padded beyond the picture's stride.
  for (std::int32_t y = 0; y < picture.height; ++y) {
    std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                picture.At(0, y), picture.stride());
  }
  if (avcodec_send_frame(context.get(), frame.get()) < 0) return false;
  // A null frame ends the input, so an encoder that holds pictures back must now hand over its
  // packet.
  if (avcodec_send_frame(context.get(), nullptr) < 0) return false;
  if (avcodec_receive_packet(context.get(), packet.get()) < 0) return false;
  // Copied because the packet's bytes are freed with it on return.
  out->assign(packet->data, packet->data + packet->size);
  return true;
}

}  // namespace

std::vector<std::uint8_t> EncodeBmp(const Picture& picture) {
  // Rows are padded to a multiple of 4 bytes: width 5 has a stride of 15, and 18 with its low two
  // bits cleared gives 16.
  const std::size_t rowBytes = (picture.stride() + 3) & ~std::size_t{3};
  const std::size_t pixelBytes = rowBytes * static_cast<std::size_t>(picture.height);
  const std::size_t offset = kBmpFileHeader + kBmpInfoHeader;
  // The zero fill supplies the row padding and the header fields not set below, among them
  // compression, where 0 means uncompressed.
  std::vector<std::uint8_t> bmp(offset + pixelBytes, 0);
  std::uint8_t* p = bmp.data();
  p[0] = 'B';
  p[1] = 'M';
  PutU32(p + 2, static_cast<std::uint32_t>(bmp.size()));
  PutU32(p + 10, static_cast<std::uint32_t>(offset));
  PutU32(p + 14, kBmpInfoHeader);
  PutU32(p + 18, static_cast<std::uint32_t>(picture.width));
  PutU32(p + 22, static_cast<std::uint32_t>(picture.height));  // positive: bottom row first
  PutU16(p + 26, 1);                                           // planes
  PutU16(p + 28, kBmpBitsPerPixel);
  PutU32(p + 34, static_cast<std::uint32_t>(pixelBytes));
  PutU32(p + 38, kBmpPixelsPerMetre);
  PutU32(p + 42, kBmpPixelsPerMetre);
  for (std::int32_t y = 0; y < picture.height; ++y) {
    // With height 2, source row 0 goes to file row 1 and source row 1 to file row 0.
    std::uint8_t* row = p + offset + static_cast<std::size_t>(picture.height - 1 - y) * rowBytes;
    const std::uint8_t* source = picture.At(0, y);
    for (std::int32_t x = 0; x < picture.width; ++x) {  // BMP keeps blue, green, red
      row[x * 3 + 0] = source[x * 3 + 2];
      row[x * 3 + 1] = source[x * 3 + 1];
      row[x * 3 + 2] = source[x * 3 + 0];
    }
  }
  return bmp;
}

bool WritePicture(const Picture& picture, const std::string& path) {
  // Both encoders read height rows of stride() bytes, so rgb must hold that many.
  if (picture.width <= 0 || picture.height <= 0 || path.empty()) return false;
  std::vector<std::uint8_t> bytes;
  if (EndsWithPng(path)) {
    if (!EncodePng(picture, &bytes)) return false;
  } else {
    bytes = EncodeBmp(picture);
  }
  // Written beside the target and renamed, so a reader never sees half a picture. The
  // temporary is this call's own (process and call in its name, and made only if it is not
  // there): snapshots to one path from several threads or hosts at once each rename a whole
  // file of their own into place, the last one winning.
  static std::atomic<std::uint64_t> calls{0};
  // Relaxed order is enough, since only the number's uniqueness matters.
  const std::string temporary = path + ".part-" + std::to_string(getpid()) + "-" +
                                std::to_string(calls.fetch_add(1, std::memory_order_relaxed));
  // The x mode fails if the name exists, and that file is then left alone.
  std::FILE* file = std::fopen(temporary.c_str(), "wbx");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closed even after a short write; fclose also reports buffered bytes that could not be written.
  const bool closed = std::fclose(file) == 0;
  // The rename is tried only after a full write and a good close, so an earlier file at path
  // survives those failures.
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace vardo
