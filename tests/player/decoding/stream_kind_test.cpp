// Telling the codecs apart from the bitstream, and finding key frames: each codec's own
// headers, the other codec's look-alike bytes, start codes at the edges, and bytes that are no
// video at all.
#include "decoding/StreamKind.h"

#include <gtest/gtest.h>

#include <vector>

#include "PlayerHarness.h"

namespace vardo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the sniffing table; the name is printed when its row fails, so it should say what the
// bytes show.
struct SniffCase {
  const char* name;
  Bytes bytes;
  VideoCodec codec;
};

TEST(StreamKindTest, CodecFromTheFirstBytes) {
  // Rows come in near-identical pairs that fix where a decision tips. H.264 keeps the unit type in
  // the low five bits, so 0x67, 0x27 and 0x07 all give 7, but the last has zero reference bits and
  // must stay unknown. H.265 takes the type from the bits above the lowest, 0x40 >> 1 = 32, and
  // needs its second header byte.
  const SniffCase cases[] = {
      {"JPEG start of image", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, VideoCodec::kMjpeg},
      {"H.264 SPS behind a 4-byte start code", {0, 0, 0, 1, 0x67, 0x42}, VideoCodec::kH264},
      {"H.264 SPS with nal_ref_idc 1", {0, 0, 1, 0x27, 0x42}, VideoCodec::kH264},
      {"H.264 SPS after an access unit delimiter",
       {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67},
       VideoCodec::kH264},
      {"H.265 VPS", {0, 0, 0, 1, 0x40, 0x01, 0x0C}, VideoCodec::kH265},
      {"H.265 VPS after an AUD",
       {0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x40, 0x01},
       VideoCodec::kH265},
      {"H.264 SPS with nal_ref_idc 0 is no SPS", {0, 0, 1, 0x07, 0x42}, VideoCodec::kUnknown},
      {"H.264 P slice alone decides nothing", {0, 0, 1, 0x41, 0x9A}, VideoCodec::kUnknown},
      {"H.265 trailing picture alone decides nothing",
       {0, 0, 1, 0x02, 0x01, 0xD0},
       VideoCodec::kUnknown},
      {"H.265 VPS header cut after one byte", {0, 0, 1, 0x40}, VideoCodec::kUnknown},
      {"start code as the last bytes", {0x12, 0, 0, 1}, VideoCodec::kUnknown},
      {"two bytes", {0xFF, 0xD8}, VideoCodec::kUnknown},
      {"empty", {}, VideoCodec::kUnknown},
      {"the synthetic stream's bytes",
       {0x83, 0x8A, 0x91, 0x98, 0x9F, 0xA6, 0xAD},
       VideoCodec::kUnknown},
  };
  for (const SniffCase& c : cases) {
    EXPECT_EQ(SniffCodec(c.bytes.data(), c.bytes.size()), c.codec) << c.name;
  }
  // A null pointer is answered before its claimed length is believed; reading any of the 10 bytes
  // would crash the test.
  EXPECT_EQ(SniffCodec(nullptr, 10), VideoCodec::kUnknown);
}

TEST(StreamKindTest, KeyFrames) {
  struct Case {
    const char* name;
    VideoCodec codec;
    Bytes bytes;
    bool key;
  };
  // The codec is given here, not sniffed. In the first row the slice comes after two other units,
  // so the search has to go past them. The last row holds the same 0x65 unit, yet without a known
  // codec nothing counts as a key frame.
  const Case cases[] = {
      {"H.264 IDR slice", VideoCodec::kH264, {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},
      {"H.264 P slice", VideoCodec::kH264, {0, 0, 1, 0x41}, false},
      {"H.265 IDR_W_RADL", VideoCodec::kH265, {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x26, 0x01}, true},
      {"H.265 CRA", VideoCodec::kH265, {0, 0, 1, 0x2A, 0x01}, true},
      {"H.265 trailing picture", VideoCodec::kH265, {0, 0, 1, 0x02, 0x01}, false},
      {"JPEG", VideoCodec::kMjpeg, {0xFF, 0xD8, 0xFF}, true},
      {"unknown codec", VideoCodec::kUnknown, {0, 0, 1, 0x65}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsKeyFrame(c.codec, c.bytes.data(), c.bytes.size()), c.key) << c.name;
  }
}

// The encoders' real output: the first frame names its codec and is a key frame, the next
// ones decide nothing (H.264, H.265) and are not key frames.
TEST(StreamKindTest, RealEncodedFrames) {
  struct Case {
    const char* codec;
    VideoCodec expected;
  };
  for (const Case c : {Case{"h264", VideoCodec::kH264}, Case{"h265", VideoCodec::kH265},
                       Case{"mjpeg", VideoCodec::kMjpeg}}) {
    SCOPED_TRACE(c.codec);
    // Each frame carries kHeaderBytes ahead of the bitstream, which the pointers and lengths below
    // skip.
    const auto frames = kavrel::test::PatternFrames(c.codec, 2, 64, 48);
    // Fatal, because frames[0] and frames[1] are indexed next.
    ASSERT_EQ(frames.size(), 2u);
    const std::uint8_t* first = frames[0].data() + kavrel::test::kHeaderBytes;
    const std::size_t firstLength = frames[0].size() - kavrel::test::kHeaderBytes;
    const std::uint8_t* second = frames[1].data() + kavrel::test::kHeaderBytes;
    const std::size_t secondLength = frames[1].size() - kavrel::test::kHeaderBytes;
    EXPECT_EQ(SniffCodec(first, firstLength), c.expected);
    EXPECT_TRUE(IsKeyFrame(c.expected, first, firstLength));
    // Each MJPEG frame is a complete JPEG, so the second is recognised and is a key frame just
    // like the first.
    const bool mjpeg = c.expected == VideoCodec::kMjpeg;
    EXPECT_EQ(SniffCodec(second, secondLength), mjpeg ? c.expected : VideoCodec::kUnknown);
    EXPECT_EQ(IsKeyFrame(c.expected, second, secondLength), mjpeg);
  }
}

}  // namespace
}  // namespace vardo
