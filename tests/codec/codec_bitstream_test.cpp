// What kavrel_codec reads from a frame's bytes: the codec, the key frames and the NAL units.
// Hand-made frames: each codec's own headers, the other codec's look-alike bytes, start codes
// of three and four bytes, start codes at the very edges, and bytes that are no video at all.
// Every frame is handed over as an exact-size heap copy, so that AddressSanitizer stops a read
// one byte past it.
#include "codec/Bitstream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace kavrel::codec {

// Failures name the codec, not its number.
void PrintTo(VideoCodec codec, std::ostream* out) { *out << CodecName(codec); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes in a heap block of exactly their size (a block of its own even for no bytes).
class ExactCopy {
 public:
  // An empty vector still gets a non-null pointer, because new[] of zero elements returns one. The
  // empty rows therefore test a length of zero and not a null pointer; null is tested separately
  // with direct calls.
  explicit ExactCopy(const Bytes& bytes)
      : size_(bytes.size()), data_(new std::uint8_t[bytes.size()]) {
    // An empty vector may return null from data(), and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  // Freed with the ExactCopy, so a pointer into the block must not be kept beyond the helper that
  // made it.
  std::unique_ptr<std::uint8_t[]> data_;
};

// The copy outlives the call, and the result is a plain enum value that holds no pointer into it.
VideoCodec Sniff(const Bytes& bytes) {
  const ExactCopy copy(bytes);
  return SniffCodec(copy.data(), copy.size());
}

bool Key(VideoCodec codec, const Bytes& bytes) {
  const ExactCopy copy(bytes);
  return IsKeyFrame(codec, copy.data(), copy.size());
}

// Each unit as (offset of its header byte, size).
std::vector<std::pair<std::size_t, std::size_t>> Units(const Bytes& bytes) {
  // Declared before the reader so that it is destroyed after it: the reader and the units it
  // yields point into this block. The result holds offsets because the pointers would dangle once
  // this function returns.
  const ExactCopy copy(bytes);
  NalUnitReader reader(copy.data(), copy.size());
  std::vector<std::pair<std::size_t, std::size_t>> units;
  NalUnit nal;
  while (reader.Next(&nal)) {
    // The pointer difference is signed. A unit reported ahead of the buffer would turn into a huge
    // offset here and fail the comparison in the tests.
    units.emplace_back(static_cast<std::size_t>(nal.data - copy.data()), nal.size);
  }
  return units;
}

// One row: the frame's bytes and the codec expected from them. The name is printed on failure,
// since the rows share a single EXPECT line.
struct SniffCase {
  const char* name;
  Bytes bytes;
  VideoCodec codec;
};

// In H.264 the low five bits of the header byte are the unit type: 0x67 & 0x1F is 7, an SPS. In
// H.265 the type is (byte >> 1) & 0x3F, so 0x40 gives 32 (VPS) and 0x42 gives 33 (SPS). The second
// H.265 byte carries the low layer bits and TemporalId plus one: 0x01 is layer 0 with TemporalId
// 0, 0x09 is layer 1, and 0x02 is TemporalId 1. Only the first of these is accepted as a parameter
// set of the stream.
TEST(CodecSniffTest, CodecFromTheParameterSetsOrTheJpegMarker) {
  const SniffCase cases[] = {
      {"JPEG start of image", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, VideoCodec::kMjpeg},
      {"JPEG marker cut to two bytes", {0xFF, 0xD8}, VideoCodec::kUnknown},
      {"FF D8 without a marker behind it", {0xFF, 0xD8, 0x00, 0x01}, VideoCodec::kUnknown},
      {"H.264 SPS behind a 4-byte start code", {0, 0, 0, 1, 0x67, 0x42}, VideoCodec::kH264},
      {"H.264 SPS behind a 3-byte start code", {0, 0, 1, 0x67, 0x42}, VideoCodec::kH264},
      {"H.264 SPS behind extra leading zeros", {0, 0, 0, 0, 1, 0x67}, VideoCodec::kH264},
      {"H.264 SPS with nal_ref_idc 1", {0, 0, 1, 0x27, 0x42}, VideoCodec::kH264},
      {"H.264 SPS after an access unit delimiter",
       {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67},
       VideoCodec::kH264},
      {"H.264 SPS after two start codes in a row", {0, 0, 1, 0, 0, 1, 0x67}, VideoCodec::kH264},
      {"H.264 SPS with nal_ref_idc 0 is no SPS", {0, 0, 1, 0x07, 0x42}, VideoCodec::kUnknown},
      {"H.264 SPS with the forbidden bit set", {0, 0, 1, 0xE7, 0x42}, VideoCodec::kUnknown},
      {"H.264 IDR slice without its SPS", {0, 0, 1, 0x65, 0x88}, VideoCodec::kUnknown},
      {"H.264 non-IDR slice decides nothing", {0, 0, 1, 0x41, 0x9A}, VideoCodec::kUnknown},
      {"H.264 SPS byte not behind a start code", {0x67, 0, 0, 1, 0x41}, VideoCodec::kUnknown},
      {"H.265 VPS", {0, 0, 0, 1, 0x40, 0x01, 0x0C}, VideoCodec::kH265},
      {"H.265 SPS with no VPS", {0, 0, 0, 1, 0x42, 0x01, 0x01}, VideoCodec::kH265},
      {"H.265 SPS after an AUD",
       {0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x42, 0x01},
       VideoCodec::kH265},
      {"H.265 PPS alone decides nothing", {0, 0, 1, 0x44, 0x01, 0xC1}, VideoCodec::kUnknown},
      {"H.265 VPS of layer 1 is not the base layer's", {0, 0, 1, 0x40, 0x09}, VideoCodec::kUnknown},
      {"H.265 VPS with the layer id's high bit", {0, 0, 1, 0x41, 0x01}, VideoCodec::kUnknown},
      {"H.265 VPS with TemporalId 1", {0, 0, 1, 0x40, 0x02}, VideoCodec::kUnknown},
      {"H.265 VPS header cut after one byte", {0, 0, 1, 0x40}, VideoCodec::kUnknown},
      {"H.265 trailing picture decides nothing", {0, 0, 1, 0x02, 0x01, 0xD0}, VideoCodec::kUnknown},
      // The codecs' look-alike bytes: the first parameter set of the frame decides.
      {"H.264 SPS ahead of H.265 VPS bytes",
       {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x40, 0x01},
       VideoCodec::kH264},
      {"H.265 VPS ahead of H.264 SPS bytes",
       {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x67, 0x42},
       VideoCodec::kH265},
      {"start code as the last bytes", {0x12, 0, 0, 1}, VideoCodec::kUnknown},
      {"4-byte start code alone", {0, 0, 0, 1}, VideoCodec::kUnknown},
      {"3-byte start code alone", {0, 0, 1}, VideoCodec::kUnknown},
      {"start code cut to two zeros", {0x67, 0, 0}, VideoCodec::kUnknown},
      {"one zero", {0}, VideoCodec::kUnknown},
      {"empty", {}, VideoCodec::kUnknown},
      {"the synthetic stream's bytes",
       {0x83, 0x8A, 0x91, 0x98, 0x9F, 0xA6, 0xAD},
       VideoCodec::kUnknown},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
  for (const SniffCase& c : cases) {
    EXPECT_EQ(Sniff(c.bytes), c.codec) << c.name;
  }
  // Called directly because Sniff never passes a null pointer. The length of 10 makes sure that
  // the pointer itself is checked, not only an empty size.
  EXPECT_EQ(SniffCodec(nullptr, 10), VideoCodec::kUnknown);
}

// Here the codec is an input, unlike in SniffCase: the caller already knows it, and the same bytes
// can be a key frame for one codec and not for another.
struct KeyCase {
  const char* name;
  VideoCodec codec;
  Bytes bytes;
  bool key;
};

TEST(CodecSniffTest, KeyFrames) {
  const KeyCase cases[] = {
      {"H.264 SPS, PPS, IDR slice",
       VideoCodec::kH264,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88},
       true},
      {"H.264 IDR slice alone", VideoCodec::kH264, {0, 0, 1, 0x65, 0x88}, true},
      {"H.264 SPS with a non-IDR slice (open GOP)",
       VideoCodec::kH264,
       {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 0x9A},
       true},
      {"H.264 non-IDR slice", VideoCodec::kH264, {0, 0, 1, 0x41, 0x9A}, false},
      {"H.264 non-reference slice", VideoCodec::kH264, {0, 0, 1, 0x01, 0x9A}, false},
      {"H.264 SEI and a non-IDR slice",
       VideoCodec::kH264,
       {0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41},
       false},
      {"H.264 PPS alone", VideoCodec::kH264, {0, 0, 1, 0x68, 0xCE}, false},
      {"H.264 IDR with the forbidden bit set", VideoCodec::kH264, {0, 0, 1, 0xE5, 0x88}, false},
      {"H.264 IDR byte not behind a start code", VideoCodec::kH264, {0x65, 0, 0, 1, 0x41}, false},
      {"H.264 start code at the end", VideoCodec::kH264, {0, 0, 1, 0x41, 0, 0, 1}, false},
      {"H.264 empty", VideoCodec::kH264, {}, false},
      {"H.265 VPS, SPS, PPS, IDR_W_RADL",
       VideoCodec::kH265,
       {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01},
       true},
      {"H.265 BLA_W_LP (type 16)", VideoCodec::kH265, {0, 0, 1, 0x20, 0x01}, true},
      {"H.265 IDR_N_LP (type 20)", VideoCodec::kH265, {0, 0, 1, 0x28, 0x01}, true},
      {"H.265 CRA (type 21)", VideoCodec::kH265, {0, 0, 1, 0x2A, 0x01}, true},
      {"H.265 reserved IRAP (type 23)", VideoCodec::kH265, {0, 0, 1, 0x2E, 0x01}, true},
      {"H.265 VPS alone", VideoCodec::kH265, {0, 0, 1, 0x40, 0x01}, true},
      {"H.265 SPS alone", VideoCodec::kH265, {0, 0, 0, 1, 0x42, 0x01}, true},
      {"H.265 type 15 is below IRAP", VideoCodec::kH265, {0, 0, 1, 0x1E, 0x01}, false},
      {"H.265 type 24 is above IRAP", VideoCodec::kH265, {0, 0, 1, 0x30, 0x01}, false},
      {"H.265 PPS alone", VideoCodec::kH265, {0, 0, 1, 0x44, 0x01}, false},
      {"H.265 trailing picture", VideoCodec::kH265, {0, 0, 1, 0x02, 0x01}, false},
      {"H.265 IDR header cut after one byte", VideoCodec::kH265, {0, 0, 1, 0x26}, false},
      {"H.265 empty", VideoCodec::kH265, {}, false},
      {"JPEG", VideoCodec::kMjpeg, {0xFF, 0xD8, 0xFF, 0xE0}, true},
      {"unknown codec with IDR bytes", VideoCodec::kUnknown, {0, 0, 1, 0x65}, false},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(Key(c.codec, c.bytes), c.key) << c.name;
  }
  // A null pointer is answered with false even though the length claims ten bytes.
  EXPECT_FALSE(IsKeyFrame(VideoCodec::kH264, nullptr, 10));
}

// In the first row the header bytes stand at 4, 9 and 15. The zero at offset 11 belongs to the
// four-byte start code, so the second unit ends after offset 10 and has size 2. In the emulation
// prevention row the bytes 0, 0, 3, 1 are no start code, and the 3 stays in the unit: offsets 3 to
// 8 give size 6.
TEST(CodecSniffTest, NalUnitsRunToTheNextStartCode) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Same type as the result of Units(), so the comparison covers the whole list and a unit too
    // many fails just like a missing one.
    std::vector<std::pair<std::size_t, std::size_t>> units;
  };
  const Case cases[] = {
      {"4- and 3-byte start codes",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
       {{4, 2}, {9, 2}, {15, 2}}},
      {"trailing zeros are the byte stream's", {0, 0, 1, 0x41, 0x9A, 0, 0}, {{3, 2}}},
      {"a start code at the very end is no unit", {0, 0, 1, 0x41, 0, 0, 1}, {{3, 1}}},
      {"two start codes in a row", {0, 0, 1, 0, 0, 1, 0x67}, {{6, 1}}},
      {"bytes before the first start code are skipped", {0x12, 0x34, 0, 0, 1, 0x67}, {{5, 1}}},
      {"an emulation prevention byte keeps the unit whole",
       {0, 0, 1, 0x41, 0, 0, 3, 1, 0x9A},
       {{3, 6}}},
      {"no start code", {0x12, 0x34, 0x56}, {}},
      {"start code alone", {0, 0, 1}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Units(c.bytes), c.units) << c.name;
  }
}

// Every prefix of a key frame, cut anywhere (inside a start code, inside a header): the codec
// is known exactly from the prefix that holds the whole parameter set header on, and nothing
// is read past the prefix.
TEST(CodecSniffTest, CutFramesAreReadWithinTheirBytes) {
  struct Case {
    const char* name;
    Bytes frame;
    VideoCodec codec;
    // Start code plus header: 4 + 1 = 5 for H.264, whose header is one byte, 4 + 2 = 6 for H.265
    // with its two-byte header, and 3 + 2 = 5 behind a three-byte start code.
    std::size_t knownFrom;  // the shortest prefix that shows the codec
  };
  const Case cases[] = {
      {"H.264",
       {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88},
       VideoCodec::kH264,
       5},
      {"H.265 without VPS",
       {0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01},
       VideoCodec::kH265,
       6},
      {"H.265 with VPS",
       {0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x26, 0x01},
       VideoCodec::kH265,
       5},
  };
  for (const Case& c : cases) {
    // Runs from the empty prefix to the whole frame, both included: the 18-byte H.264 frame is
    // tried at 19 lengths.
    for (std::size_t length = 0; length <= c.frame.size(); ++length) {
      const Bytes prefix(c.frame.begin(), c.frame.begin() + length);
      const VideoCodec expected = length >= c.knownFrom ? c.codec : VideoCodec::kUnknown;
      EXPECT_EQ(Sniff(prefix), expected) << c.name << " cut to " << length;
      // A frame that shows its parameter set is a key frame of its codec.
      EXPECT_EQ(Key(c.codec, prefix), length >= c.knownFrom) << c.name << " cut to " << length;
      // The heap copy only catches bytes that are really read. This catches a unit whose reported
      // size reaches past the prefix without a read.
      for (const auto& [offset, size] : Units(prefix)) {
        EXPECT_LE(offset + size, length) << c.name << " cut to " << length;
      }
    }
  }
}

// The question is answered from one header byte, with no start code and no second H.265 byte. A
// PPS counts here (H.264 0x68, H.265 0x44), although it neither identifies the codec nor makes a
// key frame in the tests above.
TEST(CodecSniffTest, ParameterSetHeadersAndNames) {
  struct Case {
    VideoCodec codec;
    std::uint8_t header;
    bool parameterSet;
  };
  const Case cases[] = {
      {VideoCodec::kH264, 0x67, true},     {VideoCodec::kH264, 0x68, true},
      {VideoCodec::kH264, 0x65, false},    {VideoCodec::kH264, 0x06, false},
      {VideoCodec::kH265, 0x40, true},     {VideoCodec::kH265, 0x42, true},
      {VideoCodec::kH265, 0x44, true},     {VideoCodec::kH265, 0x46, false},
      {VideoCodec::kH265, 0x26, false},    {VideoCodec::kMjpeg, 0x67, false},
      {VideoCodec::kUnknown, 0x67, false},
  };
  // The header is widened to int for the message, because a stream prints a uint8_t as a
  // character.
  for (const Case& c : cases) {
    EXPECT_EQ(IsParameterSetHeader(c.codec, c.header), c.parameterSet)
        << CodecName(c.codec) << " header " << int{c.header};
  }
  // The names the player's stats and the tools print.
  EXPECT_STREQ(CodecName(VideoCodec::kH264), "h264");
  EXPECT_STREQ(CodecName(VideoCodec::kH265), "h265");
  EXPECT_STREQ(CodecName(VideoCodec::kMjpeg), "mjpeg");
  EXPECT_STREQ(CodecName(VideoCodec::kUnknown), "unknown");
  // A value outside the named codecs must still give a printable string, as PrintTo and the
  // failure messages stream the result directly.
  EXPECT_STREQ(CodecName(static_cast<VideoCodec>(99)), "unknown");
}

}  // namespace
}  // namespace kavrel::codec
