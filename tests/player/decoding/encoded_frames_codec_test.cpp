// The codec sniffer (codec/Bitstream.h) against the encoders' real output, as the player gets
// it: the first frame names its codec and is a key frame, the next ones decide nothing (H.264,
// H.265) and are not key frames. The hand-made byte cases are in tests/codec/.
#include <gtest/gtest.h>

#include <vector>

#include "PlayerHarness.h"
#include "codec/Bitstream.h"

namespace kavrel::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kH265VpsType = 32;

TEST(EncodedFramesCodecTest, FirstFrameNamesTheCodecAndIsKey) {
  struct Case {
    const char* codec;
    VideoCodec expected;
  };
  for (const Case c : {Case{"h264", VideoCodec::kH264}, Case{"h265", VideoCodec::kH265},
                       Case{"mjpeg", VideoCodec::kMjpeg}}) {
    SCOPED_TRACE(c.codec);
    const auto frames = kavrel::test::PatternFrames(c.codec, 2, 64, 48);
    ASSERT_EQ(frames.size(), 2u);
    const std::uint8_t* first = frames[0].data() + kavrel::test::kHeaderBytes;
    const std::size_t firstLength = frames[0].size() - kavrel::test::kHeaderBytes;
    const std::uint8_t* second = frames[1].data() + kavrel::test::kHeaderBytes;
    const std::size_t secondLength = frames[1].size() - kavrel::test::kHeaderBytes;
    EXPECT_EQ(SniffCodec(first, firstLength), c.expected);
    EXPECT_TRUE(IsKeyFrame(c.expected, first, firstLength));
    const bool mjpeg = c.expected == VideoCodec::kMjpeg;
    EXPECT_EQ(SniffCodec(second, secondLength), mjpeg ? c.expected : VideoCodec::kUnknown);
    EXPECT_EQ(IsKeyFrame(c.expected, second, secondLength), mjpeg);
  }
}

// A real H.265 key frame with its VPS taken out is still known by its SPS.
TEST(EncodedFramesCodecTest, H265KeyFrameWithoutItsVpsIsStillH265) {
  const auto frames = kavrel::test::PatternFrames("h265", 1, 64, 48);
  ASSERT_EQ(frames.size(), 1u);
  NalUnitReader reader(frames[0].data() + kavrel::test::kHeaderBytes,
                       frames[0].size() - kavrel::test::kHeaderBytes);
  Bytes withoutVps;
  int vpsUnits = 0;
  NalUnit nal;
  while (reader.Next(&nal)) {
    if (((nal.data[0] >> 1) & 0x3F) == kH265VpsType) {
      ++vpsUnits;
      continue;
    }
    withoutVps.insert(withoutVps.end(), {0, 0, 0, 1});
    withoutVps.insert(withoutVps.end(), nal.data, nal.data + nal.size);
  }
  ASSERT_EQ(vpsUnits, 1) << "the encoder's key frame carries one VPS";
  EXPECT_EQ(SniffCodec(withoutVps.data(), withoutVps.size()), VideoCodec::kH265);
  EXPECT_TRUE(IsKeyFrame(VideoCodec::kH265, withoutVps.data(), withoutVps.size()));
}

}  // namespace
}  // namespace kavrel::codec
