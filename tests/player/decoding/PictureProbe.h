// tests/player/decoding/PictureProbe.h - reads a snapshot (BMP or PNG) back and says whether
// it shows the media server's test pattern.
//
// The bars of the pattern stand still, so any decoded frame has the bars' colours at the probe
// points, within what the codec changes (kCodecTolerance per channel).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/nss-server/TestPattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kavrel::test {

inline constexpr int kCodecTolerance = 40;

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // top row first, 3 bytes a pixel
  const std::uint8_t* At(int x, int y) const {
    return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

inline std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A 24-bit uncompressed BMP; empty (width 0) for anything else.
inline RgbPicture LoadBmp(const std::string& path) {
  RgbPicture picture;
  const std::vector<std::uint8_t> b = ReadAll(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return picture;
  const std::uint32_t offset = Le32(&b[10]);
  const int width = static_cast<int>(Le32(&b[18]));
  const int rawHeight = static_cast<int>(Le32(&b[22]));
  const int bits = b[28] | b[29] << 8;
  const int height = std::abs(rawHeight);
  if (bits != 24 || Le32(&b[30]) != 0 || width <= 0 || height <= 0) return picture;
  const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  if (offset + row * height > b.size()) return picture;
  picture.width = width;
  picture.height = height;
  picture.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const int fileRow = rawHeight > 0 ? height - 1 - y : y;  // positive height: bottom row first
    const std::uint8_t* source = &b[offset + row * fileRow];
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &picture.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = source[x * 3 + 2];
      p[1] = source[x * 3 + 1];
      p[2] = source[x * 3 + 0];
    }
  }
  return picture;
}

// An RGB PNG, decoded with libavcodec; empty for anything else.
inline RgbPicture LoadPng(const std::string& path) {
  RgbPicture picture;
  std::vector<std::uint8_t> bytes = ReadAll(path);
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "\x89PNG", 4) != 0) return picture;
  bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(context, codec, nullptr) == 0) {
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(context, packet) == 0 && avcodec_receive_frame(context, frame) == 0 &&
        frame->format == AV_PIX_FMT_RGB24) {
      picture.width = frame->width;
      picture.height = frame->height;
      for (int y = 0; y < frame->height; ++y) {
        const std::uint8_t* row =
            frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        picture.rgb.insert(picture.rgb.end(), row, row + frame->width * 3);
      }
    }
  }
  packet->data = nullptr;
  packet->size = 0;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return picture;
}

// By the file's first bytes, whatever its name says.
inline RgbPicture LoadSnapshot(const std::string& path) {
  const std::vector<std::uint8_t> head = ReadAll(path);
  return head.size() >= 4 && std::memcmp(head.data(), "\x89PNG", 4) == 0 ? LoadPng(path)
                                                                         : LoadBmp(path);
}

// Empty when the picture shows the pattern's bars at its size; otherwise what is wrong.
inline std::string PatternMismatch(const RgbPicture& picture, int width, int height) {
  if (picture.width != width || picture.height != height) {
    return "picture is " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
           ", expected " + std::to_string(width) + "x" + std::to_string(height);
  }
  for (const nss::PatternProbe& probe : nss::PatternProbes(width, height)) {
    const std::uint8_t* p = picture.At(probe.x, probe.y);
    const int expected[3] = {probe.colour.r, probe.colour.g, probe.colour.b};
    for (int c = 0; c < 3; ++c) {
      if (std::abs(p[c] - expected[c]) > kCodecTolerance) {
        char text[160];
        std::snprintf(text, sizeof text, "at (%d,%d): %d %d %d, expected %d %d %d", probe.x,
                      probe.y, p[0], p[1], p[2], expected[0], expected[1], expected[2]);
        return text;
      }
    }
  }
  return "";
}

}  // namespace kavrel::test
