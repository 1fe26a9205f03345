// Stream mode: stream packets across pool-buffer borders, sequence checks, markers and frame
// cutting.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "assembly/StreamParser.h"
#include "support/FrameRecorder.h"
#include "support/NssBuilders.h"

namespace kavrel {
namespace {

using test::Bytes;
using test::EmptyFrame;
using test::MakeFrame;
using test::StreamWriter;

// Owns one parser and the collector that records the frames it hands on. Every test starts with a
// new pair from SetUp, and a test that needs a clean parser midway calls Make again, because
// carried header bytes, the expected sequence number and the recorded frames all survive from one
// Feed to the next.
class StreamParsing : public ::testing::Test {
 protected:
  // handOn false: a reassembler without a sink, which cuts frames and discards them.
  void Make(bool handOn = true) {
    // The collector is built even when it isn't handed on, so Frames() still has an object to read
    // and can show that nothing reached it.
    collector_ = std::make_unique<test::FrameCollector>();
    manager_ = std::make_unique<StreamParser>(handOn ? collector_.get() : nullptr);
  }
  void SetUp() override { Make(); }

  // Feeds bytes [from, to) of a stream as one pool buffer.
  std::int32_t Feed(const Bytes& stream, std::size_t from, std::size_t to) {
    return manager_->PutStreamData(stream.data() + from, static_cast<std::uint32_t>(to - from));
  }
  // Feeds the whole stream, cut at the given offsets.
  std::int32_t FeedCut(const Bytes& stream, std::vector<std::size_t> cuts) {
    // The stream's end is added as the last cut so that the tail is fed too. The offsets must rise
    // and stay within the stream: they aren't clamped, so a larger one would make Feed read past
    // the data.
    cuts.push_back(stream.size());
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      // Skips a cut that would give an empty buffer, such as one equal to the stream's size.
      if (cut <= at) continue;
      if (Feed(stream, at, cut) != 0) return -1;
      at = cut;
    }
    return 0;
  }
  std::vector<Bytes> Frames() const { return collector_->frames(); }

  std::unique_ptr<test::FrameCollector> collector_;
  std::unique_ptr<StreamParser> manager_;
};

// Frames with rising times so that the playback gate lets each through.
Bytes Frame(std::uint32_t video, std::uint32_t n) {
  // The same arguments give the same bytes, so tests call this again to get the expected frame
  // instead of keeping a copy.
  return MakeFrame(video, static_cast<std::uint16_t>(n * 3), 1000 + n, 0, n);
}

// A stream and the frames it must produce, in order, with the empty frames that stand for markers
// included.
struct Sample {
  Bytes stream;
  std::vector<Bytes> frames;
};

// Several frames across packet borders, a payload-0 data packet and markers of both kinds.
Sample MakeSample() {
  Sample s;
  StreamWriter w;
  Bytes run;
  // The three frames, with first arguments 77, 114 and 151, are joined before being packed, so one
  // packet can hold the end of a frame and the start of the next.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    s.frames.push_back(Frame(40 + n * 37, n));
    run.insert(run.end(), s.frames.back().begin(), s.frames.back().end());
  }
  w.Frame(run, 50);  // packet borders fall inside headers and payloads alike
  w.Data(Bytes{});
  w.Marker(1);
  // A marker whose first word isn't zero is expected as an empty frame with the flag false; the
  // zero word further down gives true. The empty data packet before it adds nothing to the
  // expected list.
  s.frames.push_back(EmptyFrame(false));
  s.frames.push_back(Frame(120, 4));
  w.Frame(s.frames.back(), 1400);
  w.Marker(0, 0, 90);
  s.frames.push_back(EmptyFrame(true));
  s.frames.push_back(Frame(10, 5));
  w.Frame(s.frames.back(), 7);
  s.stream = w.bytes();
  return s;
}

TEST_F(StreamParsing, EverySplitOfTheFirstBytesGivesTheSameFrames) {
  const Sample sample = MakeSample();
  ASSERT_GT(sample.stream.size(), 300u);
  for (std::size_t first = 1; first < 300; ++first) {
    // The buffer in the middle is 1, 3, 13 or 97 bytes long. The short ones can lie wholly inside
    // a 12-byte packet header, while 13 bytes can hold a whole header and one byte more.
    for (std::size_t second : {first + 1, first + 3, first + 13, first + 97}) {
      Make();
      ASSERT_EQ(FeedCut(sample.stream, {first, second}), 0) << first << "," << second;
      ASSERT_EQ(Frames(), sample.frames) << "cut at " << first << " and " << second;
      ASSERT_EQ(manager_->AssemblyLengthForTesting(), 0u);
    }
  }
}

TEST_F(StreamParsing, OneByteBuffersGiveTheSameFrames) {
  const Sample sample = MakeSample();
  // A single parser takes the whole stream here, so each packet header is put together over twelve
  // calls.
  for (std::size_t i = 0; i < sample.stream.size(); ++i) {
    ASSERT_EQ(Feed(sample.stream, i, i + 1), 0) << i;
  }
  EXPECT_EQ(Frames(), sample.frames);
}

// The 12-byte header arrives as 5, 3 and 4 bytes. The second piece must be added to the carried
// bytes without completing them, which a parser that expects the rest in one go would get wrong.
TEST_F(StreamParsing, HeaderCutAfterFiveBytesWithAThreeByteBufferBetween) {
  StreamWriter w;
  const Bytes frame = Frame(100, 1);
  w.Data(frame);
  const Bytes& s = w.bytes();
  ASSERT_EQ(Feed(s, 0, 5), 0);
  EXPECT_EQ(manager_->ParseStateForTesting(), ParseState::kCarry);
  ASSERT_EQ(Feed(s, 5, 8), 0);
  EXPECT_EQ(manager_->ParseStateForTesting(), ParseState::kCarry);
  ASSERT_EQ(Feed(s, 8, 12), 0);  // the header is whole; its payload begins the next buffer
  EXPECT_EQ(Frames().size(), 0u);
  ASSERT_EQ(Feed(s, 12, s.size()), 0);
  EXPECT_EQ(Frames(), std::vector<Bytes>{frame});
}

TEST_F(StreamParsing, PayloadThroughThreeBuffersArrivesWhole) {
  StreamWriter w;
  const Bytes frame = Frame(1000, 2);
  w.Data(frame);
  const Bytes& s = w.bytes();
  ASSERT_EQ(Feed(s, 0, 300), 0);
  EXPECT_EQ(manager_->ParseStateForTesting(), ParseState::kPayload);
  ASSERT_EQ(Feed(s, 300, 700), 0);
  // 700 bytes have been fed and 12 of them were the packet header, which leaves 688 in the
  // assembly buffer.
  EXPECT_EQ(manager_->AssemblyLengthForTesting(), 688u);
  ASSERT_EQ(Feed(s, 700, s.size()), 0);
  EXPECT_EQ(Frames(), std::vector<Bytes>{frame});
}

TEST_F(StreamParsing, TwoFramesAndAHalfInOneBuffer) {
  StreamWriter w;
  const Bytes a = Frame(200, 1), b = Frame(300, 2), c = Frame(400, 3);
  Bytes run = a;
  run.insert(run.end(), b.begin(), b.end());
  run.insert(run.end(), c.begin(), c.end());
  w.Data(run);
  const Bytes& s = w.bytes();
  // All three frames share one packet, so only one 12-byte header comes before them. The cut falls
  // in the middle of c, and once a and b are cut the assembly length must count just the first
  // half of c.
  const std::size_t half = 12 + a.size() + b.size() + c.size() / 2;
  ASSERT_EQ(Feed(s, 0, half), 0);
  EXPECT_EQ(Frames(), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(manager_->AssemblyLengthForTesting(), c.size() / 2);
  ASSERT_EQ(Feed(s, half, s.size()), 0);
  EXPECT_EQ(Frames(), (std::vector<Bytes>{a, b, c}));
}

TEST_F(StreamParsing, FrameEndingWithTheBufferIsCutAtOnce) {
  StreamWriter w;
  const Bytes frame = Frame(64, 1);
  // The last of the 40-byte packets ends exactly where the buffer does, so the frame has to come
  // out without a following packet to prompt it.
  w.Frame(frame, 40);
  ASSERT_EQ(Feed(w.bytes(), 0, w.bytes().size()), 0);
  EXPECT_EQ(Frames(), std::vector<Bytes>{frame});
  EXPECT_EQ(manager_->ParseStateForTesting(), ParseState::kBetween);
  EXPECT_EQ(manager_->AssemblyLengthForTesting(), 0u);
}

TEST_F(StreamParsing, SequenceOutOfOrderIsAParseError) {
  StreamWriter w;
  w.Data(Frame(10, 1));
  // Data gave the first packet number 1, so 2 is due and 3 leaves a gap.
  w.RawData(Frame(10, 2), 3);
  EXPECT_EQ(Feed(w.bytes(), 0, w.bytes().size()), -1);
  EXPECT_EQ(Frames().size(), 0u);  // nothing is cut from a buffer with an error
}

TEST_F(StreamParsing, MarkerRestartsTheSequence) {
  StreamWriter w;
  w.Data(Frame(10, 1));
  w.Data(Frame(10, 2));
  w.Marker(5);
  // After the marker the count begins at 1 again, so this packet is accepted and 2 is due next.
  w.RawData(Frame(10, 3), 1);
  ASSERT_EQ(Feed(w.bytes(), 0, w.bytes().size()), 0);
  EXPECT_EQ(Frames(),
            (std::vector<Bytes>{Frame(10, 1), Frame(10, 2), EmptyFrame(false), Frame(10, 3)}));
  EXPECT_EQ(manager_->ExpectedSequenceForTesting(), 2u);

  // The same parser goes on with a second stream. Its marker resets the count once more, so number
  // 4 is refused where 1 is due.
  StreamWriter stale;
  stale.Marker(5);
  stale.RawData(Frame(10, 4), 4);
  EXPECT_EQ(Feed(stale.bytes(), 0, stale.bytes().size()), -1);
}

// One marker and what it must lead to. The flag is compared only when the result is 0, since a
// refused marker yields no frame to look at.
struct MarkerCase {
  const char* name;
  std::uint32_t endWord;
  std::uint32_t statusWord;
  std::uint16_t payloadLength;
  std::int32_t result;
  bool endFlag;
};

TEST_F(StreamParsing, MarkerWords) {
  // The first word selects the flag and a second word other than zero is an error. Lengths 73 and
  // 72 sit on either side of the shortest payload that is accepted.
  const MarkerCase cases[] = {
      {"end of stream", 0, 0, 73, 0, true},
      {"section border", 9, 0, 200, 0, false},
      {"bad status", 0, 1, 80, -1, false},
      {"too short to read", 0, 0, 72, -1, false},
  };
  for (const MarkerCase& c : cases) {
    Make();
    StreamWriter w;
    w.Marker(c.endWord, c.statusWord, c.payloadLength);
    EXPECT_EQ(Feed(w.bytes(), 0, w.bytes().size()), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(Frames(), std::vector<Bytes>{EmptyFrame(c.endFlag)}) << c.name;
    }
  }
}

TEST_F(StreamParsing, MarkerCutByABorderAtEveryOffset) {
  StreamWriter w;
  w.Data(Frame(30, 1));
  const std::size_t markerAt = w.bytes().size();
  w.Marker(0, 0, 150);
  w.Data(Frame(30, 2));
  const Bytes& s = w.bytes();
  const std::vector<Bytes> expected{Frame(30, 1), EmptyFrame(true), Frame(30, 2)};
  // Covers every offset strictly inside the marker, 12 header bytes and 150 payload bytes. The
  // second pass adds a two-byte buffer after the cut, which near the end reaches into the packet
  // that follows.
  for (std::size_t cut = markerAt + 1; cut < markerAt + 12 + 150; ++cut) {
    Make();
    ASSERT_EQ(FeedCut(s, {cut}), 0) << cut;
    ASSERT_EQ(Frames(), expected) << cut;
    Make();
    ASSERT_EQ(FeedCut(s, {cut, cut + 2}), 0) << cut;
    ASSERT_EQ(Frames(), expected) << cut;
  }
}

TEST_F(StreamParsing, EmptyPayloadPassesItsSequenceCheck) {
  StreamWriter w;
  // The packet carries no bytes but still uses up number 1. The next one is then 2, and 3 is due
  // at the end.
  w.Data(Bytes{});
  w.Data(Frame(5, 1));
  ASSERT_EQ(Feed(w.bytes(), 0, w.bytes().size()), 0);
  EXPECT_EQ(Frames(), std::vector<Bytes>{Frame(5, 1)});
  EXPECT_EQ(manager_->ExpectedSequenceForTesting(), 3u);
}

TEST_F(StreamParsing, WithoutASinkFramesAreCutAndDiscarded) {
  Make(false);
  StreamWriter w;
  w.Data(Frame(10, 1));
  w.Data(Frame(10, 2));
  ASSERT_EQ(Feed(w.bytes(), 0, w.bytes().size()), 0);
  EXPECT_EQ(Frames().size(), 0u);
  EXPECT_EQ(collector_->count(), 0u);
  // A zero length shows that the frames really were cut and didn't just pile up in the buffer.
  EXPECT_EQ(manager_->AssemblyLengthForTesting(), 0u);
}

TEST_F(StreamParsing, OversizeFrameIsAParseErrorWithoutWritingPastTheBuffer) {
  // A header that claims 5 MiB of video: detected once the header is whole.
  Bytes header = MakeFrame(0, 0, 1, 0, 1);
  // The frame is built without payload and then patched: the 32-bit video length is at offset 12,
  // and the second case also changes a 16-bit length at offset 20.
  StoreU32(header.data() + 12, 5 * 1024 * 1024);
  StreamWriter w;
  w.Data(header);
  EXPECT_EQ(Feed(w.bytes(), 0, w.bytes().size()), -1);

  // A header whose size overflows 32 bits.
  Make();
  // In 32 bits 0xFFFFFFF0 + 0x100 wraps round to 0xF0, which is 240. A size check on the wrapped
  // sum would take the frame for a small one.
  StoreU32(header.data() + 12, 0xFFFFFFF0u);
  StoreU16(header.data() + 20, 0x100);
  StreamWriter wrap;
  wrap.Data(header);
  EXPECT_EQ(Feed(wrap.bytes(), 0, wrap.bytes().size()), -1);
  EXPECT_EQ(Frames().size(), 0u);
}

TEST_F(StreamParsing, FramesFillingTheWholeBufferStillCut) {
  // Frames near the buffer's size, the next one starting in the same pool buffer: the buffer
  // makes room by cutting in the middle of the pool buffer.
  const Bytes big = MakeFrame(kAssemblyBufferSize - 24 - 100, 0, 1000, 0, 1);
  const Bytes next = Frame(50, 2);
  StreamWriter w;
  w.Frame(big, 65000);
  w.Frame(next, 65000);
  const Bytes& s = w.bytes();
  std::size_t at = 0;
  while (at < s.size()) {
    // No call passes more than kMaxStreamChunk bytes, and the last one takes whatever is left.
    const std::size_t n = std::min<std::size_t>(kMaxStreamChunk, s.size() - at);
    ASSERT_EQ(Feed(s, at, at + n), 0) << at;
    at += n;
  }
  const auto out = Frames();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0] == big);
  EXPECT_EQ(out[1], next);
}

TEST_F(StreamParsing, NullBytesAreAnError) { EXPECT_EQ(manager_->PutStreamData(nullptr, 10), -1); }

}  // namespace
}  // namespace kavrel
