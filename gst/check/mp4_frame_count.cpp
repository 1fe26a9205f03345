// gst/check/mp4_frame_count.cpp - prints "<codec> <width>x<height> <frames>" for the video
// stream of a media file, through libavformat; exit 1 when the file does not open or has none.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mp4_frame_count FILE\n");
    return 2;
  }
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, argv[1], nullptr, nullptr) < 0) {
    std::fprintf(stderr, "mp4_frame_count: libavformat cannot open %s\n", argv[1]);
    return 1;
  }
  int result = 1;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) {
      AVPacket* packet = av_packet_alloc();
      long frames = 0;
      while (packet != nullptr && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == video) ++frames;
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
      const AVCodecParameters* p = format->streams[video]->codecpar;
      std::printf("%s %dx%d %ld\n", avcodec_get_name(p->codec_id), p->width, p->height, frames);
      result = 0;
    }
  }
  avformat_close_input(&format);
  return result;
}
