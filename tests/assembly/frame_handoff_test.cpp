// Frame hand-off and the playback gate: what reaches the writer, delivery and the process
// callback, and what the gate drops or holds.
#include "session/FrameHandOff.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/FrameDelivery.h"
#include "kavrel/Kavrel.h"
#include "record/RecordWriter.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using std::chrono::milliseconds;

constexpr auto kBound = std::chrono::seconds(10);  // generous bound on every wait for an event

// The header fields a test may choose. The helpers below fill it by position, so the order of the
// members must not change without them.
struct FrameShape {
  std::uint32_t seconds = 0;
  std::uint16_t subSecond = 0;
  std::uint32_t videoLength = 0;
  std::uint16_t audioLength = 0;
  std::uint16_t videoInfo1 = 0;
  std::uint16_t videoInfo2 = 0;
  std::uint8_t endFlag = 0;
};

// A non-zero videoLength is what makes a frame video here; the 16 body bytes bring it to 40 with
// its header.
FrameShape Video(std::uint32_t seconds, std::uint16_t subSecond = 0) {
  return {seconds, subSecond, 16, 0, 0, 0, 0};
}
FrameShape Audio(std::uint32_t seconds, std::uint16_t subSecond = 0) {
  return {seconds, subSecond, 0, 8, 0, 0, 0};
}
// Neither video nor audio, so only the 24 header bytes, with time 0. An end flag of 1 makes it the
// end marker.
FrameShape Empty(std::uint8_t endFlag = 0) { return {0, 0, 0, 0, 0, 0, endFlag}; }

// Header, then video bytes and audio bytes that name their frame's time.
std::vector<std::uint8_t> Build(const FrameShape& shape) {
  // The vector starts zeroed, so bytes 16 to 19 and byte 22, which are not set below, stay 0.
  std::vector<std::uint8_t> frame(kFrameHeaderSize + shape.videoLength + shape.audioLength);
  StoreU16(frame.data(), shape.videoInfo1);
  StoreU16(frame.data() + 2, shape.videoInfo2);
  // A fixed value that delivery reports as videoInfo3, where a test looks for it.
  StoreU16(frame.data() + 4, 7);
  StoreU16(frame.data() + 6, shape.subSecond);
  StoreU32(frame.data() + 8, shape.seconds);
  StoreU32(frame.data() + 12, shape.videoLength);
  StoreU16(frame.data() + 20, shape.audioLength);
  frame[23] = shape.endFlag;
  for (std::size_t i = kFrameHeaderSize; i < frame.size(); ++i) {
    // Cut to one byte: for time (100, 6) the first body byte, at i = 24, is 130. Frames of
    // different times so mostly differ in their bodies too.
    frame[i] = static_cast<std::uint8_t>(shape.seconds + shape.subSecond + i);
  }
  return frame;
}

using TestHandOff = FrameHandOff;

// Records every write; WriteFrame runs on the thread that hands frames off.
class FakeWriter : public RecordWriter {
 public:
  // Copies the bytes, because the tests free or reuse the frame once the hand-off returns.
  std::int32_t WriteFrame(const std::uint8_t* frame, std::uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.emplace_back(frame, frame + length);
    return -1;  // a failing writer must not stop delivery
  }
  // Takes the lock, so it may be called while a feeder thread hands frames off. Tests read frames
  // directly only when no other thread is writing.
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> frames;
};

// Holds copies of both the info and the bytes, so a test can look at them after the callback has
// returned.
struct Delivered {
  _DECODEINFO info;
  std::vector<std::uint8_t> bytes;
};

// Collects what frame delivery hands to the caller's decode callback.
class DeliveryLog {
 public:
  // Many tests look at the log right after HandOff, which works because callback delivery has
  // called this by the time HandOff returns.
  static void Callback(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
                       void* user) {
    auto* self = static_cast<DeliveryLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->frames_.push_back({*info, std::vector<std::uint8_t>(data, data + length)});
    self->changed_.notify_all();
  }
  bool WaitForCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count may overshoot n, so a test that needs an exact number checks it separately. False
    // after the ten-second bound.
    return changed_.wait_for(lock, kBound, [&] { return frames_.size() >= n; });
  }
  std::vector<Delivered> frames() {
    // Returns a copy, so the caller can walk it without the lock while more frames arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::uint32_t> seconds() {
    std::vector<std::uint32_t> out;
    // frames() takes the lock itself; holding mutex_ around this call would deadlock, since the
    // mutex is not recursive.
    for (const Delivered& d : frames()) out.push_back(static_cast<std::uint32_t>(d.info.seconds));
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> frames_;
};

// A caller record as the application lays it out: a text pointer at offset 8, bytes elsewhere.
struct CallerRecord {
  explicit CallerRecord(const char* text, int fill = -1) {
    // Without a fill each byte holds its own offset, so a copied byte tells where it came from.
    // With a fill all bytes are alike, which makes a mix of two records visible.
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<std::uint8_t>(fill < 0 ? i : fill);
    }
    // Only the pointer is stored, over the pattern; the text must live until the hand-off has read
    // it.
    std::memcpy(bytes + 8, &text, sizeof text);
  }
  std::uint8_t bytes[96];
};

// Every process callback: the 92-byte block and the user pointer.
struct ProcessLog {
  static void Callback(unsigned char* data, std::int32_t length, void* user) {
    auto* self = static_cast<ProcessLog*>(user);
    EXPECT_EQ(length, kStreamInfoSize);
    std::vector<std::uint8_t> block(data, data + length);
    // No lock: the tests that install this log hand their frames off on the test's own thread.
    self->blocks.push_back(block);
  }
  // Read as signed, because a section index of -1 means that none was counted. at() throws when
  // the call never came, which fails the test instead of reading past the end.
  std::int32_t Word(std::size_t call, std::size_t offset) const {
    return static_cast<std::int32_t>(LoadU32(blocks.at(call).data() + offset));
  }
  std::vector<std::vector<std::uint8_t>> blocks;
};

// Wires a real hand-off and a real delivery to a recording writer and a decode callback. Frames go
// through on the calling thread, so results can be checked right after Hand.
class FrameHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.mode = DeliveryMode::kCallback;
    handOff_.writer = &writer_;
    manager_.SetCallBack(&DeliveryLog::Callback, &delivered_);
    handOff_.delivery = &manager_;
    // Order, pause, step and seek act only on the stream transport; a test of the packet way
    // changes this itself.
    handOff_.transport = Transport::kTcpStream;
  }
  void Hand(const FrameShape& shape) {
    // The frame is freed when Hand returns, so the writer and the callback must have copied what
    // they keep.
    std::vector<std::uint8_t> frame = Build(shape);
    handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
  void InstallProcessLog() {
    handOff_.SetProcessCallback(&ProcessLog::Callback, &process_, record_.bytes);
  }

  FakeWriter writer_;
  DeliveryLog delivered_;
  FrameDelivery manager_;
  TestHandOff handOff_;
  ProcessLog process_;
  CallerRecord record_{"camera"};
};

// --- The gate on its own: order and seek tests -------------------------------------------

struct GateCase {
  const char* name;
  std::vector<FrameShape> before;  // let through first to set the position
  FrameShape frame;
  bool passes;
};

// Asks the gate alone, without writer or delivery: 0 lets the frame through, -1 drops it. The gate
// must mark the info as gated in both cases.
std::int32_t GateOf(FrameHandOff& gate, const FrameShape& shape) {
  std::vector<std::uint8_t> bytes = Build(shape);
  FrameHeader header;
  FrameHeader::Read(bytes.data(), bytes.size(), &header);
  FrameInfo info = FrameInfo::FromHeader(header, static_cast<std::uint32_t>(bytes.size()));
  std::int32_t result = gate.Gate(info, header.endFlag);
  EXPECT_EQ(info.gated, 1u);
  return result;
}

TEST(FrameGate, KeepsFramesInTimeOrder) {
  // The position is the time of the last video frame let through, seconds compared before
  // sub-seconds. After (99, 9) a frame at (100, 5) passes; after (100, 6) it is dropped. Audio is
  // tested against the position without moving it: after video 100 and audio 105, video 101 still
  // passes.
  const GateCase kCases[] = {
      {"older sub-second is dropped", {Video(100, 6)}, Video(100, 5), false},
      {"same position passes", {Video(100, 5)}, Video(100, 5), true},
      {"newer second passes", {Video(99, 9)}, Video(100, 5), true},
      {"audio older than the position is dropped", {Video(100, 0)}, Audio(99, 9), false},
      {"audio newer than the position passes", {Video(100, 0)}, Audio(101, 0), true},
      {"audio does not move the position", {Video(100, 0), Audio(105, 0)}, Video(101, 0), true},
      {"video moves the position", {Video(100, 0), Video(105, 0)}, Video(101, 0), false},
      {"an empty frame passes whatever the position", {Video(100, 0)}, Empty(), true},
      {"an empty frame does not move the position", {Video(100, 3), Empty()}, Video(100, 3), true},
  };
  for (const GateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameHandOff gate;
    // These must pass as well, or the position under test would not be the one the case names.
    for (const FrameShape& shape : c.before) ASSERT_EQ(GateOf(gate, shape), 0);
    EXPECT_EQ(GateOf(gate, c.frame), c.passes ? 0 : -1);
  }
}

TEST(FrameGate, ForwardSeekDropsEarlierFramesUntilTheTarget) {
  FrameHandOff gate;
  ASSERT_EQ(GateOf(gate, Video(10)), 0);
  // The target is the sum of the last two arguments, 100 + 50 = 150. Frames at 120 and 149 fall
  // short of it and are dropped, audio like video.
  gate.SetSection(0, 100, 50);  // no process callback: the current time is 0, so forward
  EXPECT_EQ(GateOf(gate, Video(120)), -1);
  EXPECT_EQ(GateOf(gate, Audio(149, 9)), -1);
  EXPECT_EQ(GateOf(gate, Video(150, 4)), 0);   // reaches the target: position (150, 0) ...
  EXPECT_EQ(GateOf(gate, Video(150, 2)), -1);  // ... then (150, 4)
  EXPECT_EQ(GateOf(gate, Video(160)), 0);
}

TEST(FrameGate, SeekComparesTimesAsSignedNumbers) {
  FrameHandOff gate;
  // Signed, 0x80000001 is -2147483647 and lies before 100. Compared unsigned it would be
  // 2147483649, past the target, and would pass.
  gate.SetSection(0, 100, 0);  // forward: frames before 100 are dropped
  // 0x80000001 is negative as a signed number, so it is before the target.
  EXPECT_EQ(GateOf(gate, Video(0x80000001u)), -1);
  EXPECT_EQ(GateOf(gate, Video(100)), 0);
}

TEST(FrameGate, StepWithoutPauseDropsAudioUntilOneVideoFramePassed) {
  FrameHandOff gate;
  // While the step is pending audio is dropped and an empty frame passes. Video 2 completes the
  // step, and as no pause was set, the audio after it passes without being held.
  gate.SetOperation(kOperationStep);
  EXPECT_EQ(GateOf(gate, Audio(1)), -1);
  EXPECT_EQ(GateOf(gate, Empty()), 0);
  EXPECT_EQ(GateOf(gate, Video(2)), 0);
  EXPECT_EQ(GateOf(gate, Audio(3)), 0);
}

TEST(FrameGate, UnknownOperationChangesNothing) {
  FrameHandOff gate;
  // Had either number been taken for a pause, the gate call below would block this single-threaded
  // test.
  gate.SetOperation(9);
  gate.SetOperation(0);
  EXPECT_EQ(GateOf(gate, Audio(1)), 0);  // no step pending
  EXPECT_FALSE(gate.stopped());
}

TEST(FrameGate, PauseSetAfterAStopHoldsNothing) {
  // A frame already inside the hand-off when the job stopped must not be held by a later
  // pause: the assembly thread has to end.
  FrameHandOff gate;
  gate.StopGate();
  gate.SetOperation(kOperationPause);
  // The answer is still 0: the gate only stops holding, and it is the hand-off that turns away
  // frames coming after a stop.
  EXPECT_EQ(GateOf(gate, Video(1)), 0);
}

// --- Hand-off -------------------------------------------------------------------------------

TEST_F(FrameHandOffTest, WritesTheWholeFrameAndDeliversWhatFollowsTheHeader) {
  // 16 video and 4 audio bytes: the writer gets 24 + 20 = 44 bytes, the decode callback the 20
  // after the header.
  FrameShape shape = Video(1234, 5);
  shape.audioLength = 4;
  std::vector<std::uint8_t> frame = Build(shape);
  handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));

  ASSERT_EQ(writer_.frames.size(), 1u);
  EXPECT_EQ(writer_.frames[0], frame);
  ASSERT_EQ(delivered_.frames().size(), 1u);
  Delivered d = delivered_.frames()[0];
  EXPECT_EQ(d.bytes, std::vector<std::uint8_t>(frame.begin() + 24, frame.end()));
  EXPECT_EQ(d.info.seconds, 1234);
  EXPECT_EQ(d.info.subSecond, 5);
  EXPECT_EQ(d.info.videoLength, 16);
  EXPECT_EQ(d.info.audioLength, 4);
  EXPECT_EQ(d.info.videoInfo3, 7);
}

TEST_F(FrameHandOffTest, EmptyFrameIsWrittenAndDeliveredAsItsTwentyFourBytes) {
  std::vector<std::uint8_t> frame = Build(Empty(1));
  // With no body to hand on, delivery passes the header itself, so the caller still sees the end
  // marker.
  handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  ASSERT_EQ(writer_.frames.size(), 1u);
  EXPECT_EQ(writer_.frames[0].size(), 24u);
  ASSERT_EQ(delivered_.frames().size(), 1u);
  EXPECT_EQ(delivered_.frames()[0].bytes, frame);
}

TEST_F(FrameHandOffTest, FrameShorterThanItsHeaderIsReadOnlyAsFarAsItGoes) {
  // Exactly 10 bytes on the heap: a read past them is caught by the address sanitizer.
  std::vector<std::uint8_t> frame = Build(Video(0x01020304, 9));
  frame.resize(10);
  // resize alone keeps the old 40-byte allocation, in which a read past byte 10 could go
  // unnoticed.
  frame.shrink_to_fit();
  handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  ASSERT_EQ(writer_.frames.size(), 1u);
  EXPECT_EQ(writer_.frames[0].size(), 10u);
  ASSERT_EQ(delivered_.frames().size(), 1u);
  Delivered d = delivered_.frames()[0];
  EXPECT_EQ(d.bytes, frame);
  EXPECT_EQ(d.info.subSecond, 9);
  // The seconds are stored low byte first as 04 03 02 01 from offset 8. The cut leaves 04 03, and
  // the missing bytes count as 0. videoLength at offset 12 is gone altogether and reads 0.
  EXPECT_EQ(static_cast<std::uint32_t>(d.info.seconds), 0x0304u);  // bytes 8 and 9 only
  EXPECT_EQ(d.info.videoLength, 0);
}

TEST_F(FrameHandOffTest, AFrameIsHandedOnOnlyWhenItsHeaderLengthsFitItsBytes) {
  struct Case {
    const char* name;
    std::uint32_t videoLength;
    std::uint16_t audioLength;
    std::size_t bytes;  // the frame's length, header included
    bool handedOn;
  };
  // A 124-byte frame has a body of 100, so 90 + 10 fits while 101 or 90 + 11 does not. 0xFFFFFFF0
  // + 0x20 wraps to 16 in 32 bits and would seem to fit, so the sum needs more width. The 39-byte
  // frame is delivered whole, header included, so its lengths may claim all 39 bytes.
  const Case kCases[] = {
      {"lengths exactly the body", 90, 10, 124, true},
      {"lengths short of the body", 50, 10, 124, true},
      {"video one past the body", 101, 0, 124, false},
      {"audio one past the body", 90, 11, 124, false},
      {"videoLength 0x7FFFFFF0 on 100 bytes", 0x7FFFFFF0, 0, 124, false},
      {"sum wrapping 32 bits", 0xFFFFFFF0, 0x20, 124, false},
      {"empty frame", 0, 0, 24, true},
      {"short frame, delivered whole, claiming its 39 bytes", 39, 0, 39, true},
      {"short frame claiming one more than it has", 40, 0, 39, false},
  };
  std::size_t written = 0;
  std::size_t delivered = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The time grows by two with each frame handed on, so the gate's order test never drops a case
    // meant to fail, or pass, by its lengths alone.
    FrameShape shape = Video(100 + static_cast<std::uint32_t>(written + delivered));
    // Built as a bare header, then resized, and only then given the claimed lengths; Build would
    // otherwise try to allocate nearly 2 GiB for 0x7FFFFFF0.
    shape.videoLength = 0;
    std::vector<std::uint8_t> frame = Build(shape);
    frame.resize(c.bytes, 0x11);
    StoreU32(frame.data() + 12, c.videoLength);
    StoreU16(frame.data() + 20, c.audioLength);
    handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
    if (c.handedOn) {
      ++written;
      ++delivered;
    }
    // A refused frame must reach neither side: it is not recorded even though it is not delivered.
    EXPECT_EQ(writer_.count(), written);
    ASSERT_EQ(delivered_.frames().size(), delivered);
    if (c.handedOn) {
      EXPECT_EQ(static_cast<std::uint32_t>(delivered_.frames().back().info.videoLength),
                c.videoLength);
    }
  }
}

TEST_F(FrameHandOffTest, NothingHappensWhenStoppedWithoutManagerOrWithoutFrame) {
  std::vector<std::uint8_t> frame = Build(Video(5));
  // The length of 40 promises bytes that are not there, so the pointer must be tested before
  // anything is read.
  handOff_.HandOff(nullptr, 40);
  // Without a delivery the writer gets nothing either, as the empty writer log below shows.
  handOff_.delivery = nullptr;
  handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  handOff_.delivery = &manager_;
  handOff_.SetOperation(kOperationStop);
  EXPECT_TRUE(handOff_.stopped());
  handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  EXPECT_TRUE(writer_.frames.empty());
  EXPECT_TRUE(delivered_.frames().empty());

  FrameHandOff fresh;  // a new set-up lets frames through again
  fresh.delivery = &manager_;
  fresh.transport = Transport::kTcpStream;
  EXPECT_FALSE(fresh.stopped());
  // No writer was assigned to this one, and the frame is still delivered.
  fresh.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  EXPECT_EQ(delivered_.frames().size(), 1u);
}

TEST_F(FrameHandOffTest, PacketTransportIgnoresPauseStepAndSeekButObeysStop) {
  handOff_.transport = Transport::kUdp;
  // If the packet transport obeyed the pause, the first Hand would block the test, as no other
  // thread could resume it.
  handOff_.SetOperation(kOperationPause);
  handOff_.SetSection(3, 500, 0);
  handOff_.SetOperation(kOperationStep);
  Hand(Video(100, 6));
  Hand(Audio(99));
  Hand(Video(100, 5));
  Hand(Empty(1));
  // Audio 99 after video 100, and (100, 5) after (100, 6), would both be dropped on the stream
  // transport.
  EXPECT_EQ(delivered_.seconds(), (std::vector<std::uint32_t>{100, 99, 100, 0}));
  handOff_.SetOperation(kOperationStop);
  Hand(Video(200));
  EXPECT_EQ(delivered_.frames().size(), 4u);
}

TEST_F(FrameHandOffTest, ProcessCallbackFiresOncePerChangeOfSecondsWithTheBlock) {
  InstallProcessLog();
  // Six frames make three changes: 0 to 100, 100 to 101, and 101 to 0 with the empty frame.
  // Repeats of a second stay silent.
  for (std::uint32_t s : {100u, 100u, 101u, 101u, 101u}) Hand(Video(s, 1));
  Hand(Empty());  // its seconds of 0 differ from 101
  ASSERT_EQ(process_.blocks.size(), 3u);
  EXPECT_EQ(process_.Word(0, 4), 100);
  EXPECT_EQ(process_.Word(1, 4), 101);
  EXPECT_EQ(process_.Word(2, 4), 0);
  EXPECT_EQ(handOff_.currentSeconds(), 0u);
  EXPECT_EQ(process_.Word(2, 88), 0);  // the empty frame counted a section
}

TEST_F(FrameHandOffTest, ProcessBlockCopiesTheCallerRecord) {
  CallerRecord record("a camera name longer than twenty characters");
  handOff_.SetProcessCallback(&ProcessLog::Callback, &process_, record.bytes);
  Hand(Video(77));
  ASSERT_EQ(process_.blocks.size(), 1u);
  const std::vector<std::uint8_t>& block = process_.blocks[0];
  EXPECT_EQ(process_.Word(0, 0), 0);   // ended
  EXPECT_EQ(process_.Word(0, 4), 77);  // currentSeconds
  // The text field takes 20 characters, so the longer name is cut there and byte 28 ends it.
  EXPECT_EQ(std::string(block.begin() + 8, block.begin() + 28), "a camera name longer");
  EXPECT_EQ(block[28], 0);
  struct Range {
    std::size_t at, from, count;
  };
  // Block offset, record offset, count. The four ranges fill block bytes 29 to 87 without a gap,
  // up to the section index at 88. As each record byte holds its own offset, block byte 33 must
  // read 66.
  for (Range r : {Range{29, 16, 4}, Range{33, 66, 30}, Range{63, 20, 4}, Range{67, 25, 21}}) {
    for (std::size_t i = 0; i < r.count; ++i) {
      EXPECT_EQ(block[r.at + i], record.bytes[r.from + i]) << "block byte " << r.at + i;
    }
  }
  EXPECT_EQ(process_.Word(0, 88), -1);  // sectionIndex: no section counted yet

  CallerRecord shortText("cam");
  handOff_.SetProcessCallback(&ProcessLog::Callback, &process_, shortText.bytes);
  Hand(Video(78));
  ASSERT_EQ(process_.blocks.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(process_.blocks[1].data() + 8)), "cam");
  // The rest of the text field must be zero, so that nothing of the longer name before it remains.
  for (std::size_t i = 11; i < 29; ++i) EXPECT_EQ(process_.blocks[1][i], 0) << i;
}

// A null user is a user value like any other: the callback is called with it. A null callback
// or record installs nothing.
TEST_F(FrameHandOffTest, ProcessCallbackNeedsCallbackAndRecordButNoUser) {
  // Static because a lambda that captures could not be passed as a plain function pointer.
  static std::atomic<int> calls{0};
  static std::atomic<int> withNullUser{0};
  // Statics keep their values when the test is repeated in one process, so they are reset first.
  calls = 0;
  withNullUser = 0;
  auto count = [](unsigned char*, std::int32_t length, void* user) {
    if (length == kStreamInfoSize) calls.fetch_add(1);
    if (user == nullptr) withNullUser.fetch_add(1);
  };
  handOff_.SetProcessCallback(count, nullptr, record_.bytes);
  Hand(Video(10));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(withNullUser.load(), 1);
  EXPECT_EQ(handOff_.currentSeconds(), 10u);

  handOff_.SetProcessCallback(&ProcessLog::Callback, &process_, nullptr);  // refused
  handOff_.SetProcessCallback(nullptr, &process_, record_.bytes);          // refused
  // A new second, so that the callback still installed has a reason to fire again.
  Hand(Video(11));
  EXPECT_EQ(calls.load(), 2) << "the installed callback stays";
  EXPECT_TRUE(process_.blocks.empty());
  EXPECT_EQ(delivered_.frames().size(), 2u);
}

TEST_F(FrameHandOffTest, EndMarkerSetsEndedUnlessASeekIsPending) {
  InstallProcessLog();
  Hand(Video(100));
  // Its time of 0 differs from 100, so the callback fires and the block with the ended flag can be
  // seen.
  Hand(Empty(1));
  ASSERT_EQ(process_.blocks.size(), 2u);
  EXPECT_EQ(process_.Word(1, 0), 1);    // ended
  EXPECT_EQ(process_.Word(1, 88), -1);  // and no section counted

  InstallProcessLog();  // clears ended
  // The log keeps its first two blocks, so this call and the next are numbers 2 and 3.
  Hand(Video(100));
  handOff_.SetSection(4, 100, 0);
  Hand(Empty(1));  // a seek is pending: counts a section instead
  ASSERT_EQ(process_.blocks.size(), 4u);
  EXPECT_EQ(process_.Word(2, 0), 0);
  EXPECT_EQ(process_.Word(3, 0), 0);
  // SetSection(4) leaves the index at 3, and the empty frame counts it up to 4.
  EXPECT_EQ(process_.Word(3, 88), 4);
}

TEST_F(FrameHandOffTest, SectionIndexFollowsTheSectionSetUntilTheNextEmptyFrame) {
  InstallProcessLog();
  Hand(Video(99));
  // Setting section 7 stores 6, shown with the frames at 100 and 101. The empty frame ends the
  // stretch and makes it 7, which then stays for 102.
  handOff_.SetSection(7, 100, 0);
  Hand(Video(100, 1));
  Hand(Video(101));
  Hand(Empty());
  Hand(Video(102));
  ASSERT_EQ(process_.blocks.size(), 5u);
  EXPECT_EQ(process_.Word(0, 88), -1);
  EXPECT_EQ(process_.Word(1, 88), 6);
  EXPECT_EQ(process_.Word(2, 88), 6);
  EXPECT_EQ(process_.Word(3, 88), 7);
  EXPECT_EQ(process_.Word(4, 88), 7);
}

TEST_F(FrameHandOffTest, BackwardSeekDropsLaterFramesThenEarlierOnes) {
  InstallProcessLog();  // the current time moves only with a process callback
  Hand(Video(200));
  ASSERT_EQ(handOff_.currentSeconds(), 200u);
  // The seek also has to let go of the position at 200; otherwise the target frame would be
  // dropped as too old.
  handOff_.SetSection(0, 100, 50);  // target 150, not after the current time: backward
  Hand(Video(180));
  Hand(Audio(160));
  Hand(Video(150, 3));  // reaches the target: position (150, 0), then (150, 3)
  Hand(Video(149));
  Hand(Video(150, 2));
  Hand(Audio(150, 3));
  Hand(Video(151));
  // 180 and 160 lie after the target and are dropped while the seek is pending. Once (150, 3) has
  // passed, 149 and (150, 2) are too old, while the audio at exactly (150, 3) passes.
  EXPECT_EQ(delivered_.seconds(), (std::vector<std::uint32_t>{200, 150, 150, 151}));
}

// --- Pause, step and stop, with the hand-off on its own thread ------------------------------

class PausedHandOffTest : public FrameHandOffTest {
 protected:
  // A test that left early on a failed ASSERT may still have its feeder inside the gate. The gate
  // is stopped before the join, which would otherwise wait forever.
  void TearDown() override {
    handOff_.StopGate();  // frees a gate still waiting, so the thread can be joined
    if (feeder_.joinable()) feeder_.join();
  }
  void Feed(std::vector<FrameShape> shapes) {
    // The shapes are captured by copy, since the thread outlives this call. Call once per test:
    // assigning over a thread not yet joined ends the process.
    feeder_ = std::thread([this, shapes] {
      for (const FrameShape& shape : shapes) Hand(shape);
    });
  }
  // The frame after the ones delivered is held: nothing more arrives for a while. This can
  // only show the hold, never prove it; a generous pause makes a missed hold likely to show.
  void ExpectHeldAfter(std::size_t delivered) {
    ASSERT_TRUE(delivered_.WaitForCount(delivered));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(delivered_.frames().size(), delivered);
  }
  std::thread feeder_;
};

TEST_F(PausedHandOffTest, PauseHoldsTheNextNonEmptyFrameUntilResume) {
  // Set before the feeder starts, so no frame can get past the gate unpaused.
  handOff_.SetOperation(kOperationPause);
  Feed({Empty(), Video(100), Video(101)});
  ExpectHeldAfter(1);  // the empty frame passed, the video frame waits
  // Only the empty frame was written: a held frame has not reached the writer, because the gate
  // comes before the write.
  EXPECT_EQ(writer_.count(), 1u);
  handOff_.SetOperation(kOperationResume);
  ASSERT_TRUE(delivered_.WaitForCount(3));
  feeder_.join();
  EXPECT_EQ(delivered_.seconds(), (std::vector<std::uint32_t>{0, 100, 101}));
}

TEST_F(PausedHandOffTest, StepLetsExactlyOneVideoFrameOutOfAPause) {
  handOff_.SetOperation(kOperationPause);
  // The first audio frame is the one held at the start. The step drops it and the next one, lets
  // (100, 3) out and leaves (100, 4) held. Resume frees that and the last audio, so three of the
  // five arrive.
  Feed({Audio(100, 1), Audio(100, 2), Video(100, 3), Video(100, 4), Audio(100, 5)});
  ExpectHeldAfter(0);
  handOff_.SetOperation(kOperationStep);
  ExpectHeldAfter(1);  // the audio before the video frame was dropped; the next frame waits
  EXPECT_EQ(delivered_.frames()[0].info.subSecond, 3);
  EXPECT_EQ(delivered_.frames()[0].info.videoLength, 16);
  handOff_.SetOperation(kOperationResume);
  ASSERT_TRUE(delivered_.WaitForCount(3));
  feeder_.join();
  EXPECT_EQ(delivered_.frames()[1].info.subSecond, 4);
  EXPECT_EQ(delivered_.frames()[2].info.subSecond, 5);
}

TEST_F(PausedHandOffTest, StopWhilePausedLetsTheHeldFrameThroughAndNothingAfter) {
  handOff_.SetOperation(kOperationPause);
  Feed({Video(100)});
  ExpectHeldAfter(0);
  handOff_.StopGate();
  ASSERT_TRUE(delivered_.WaitForCount(1));
  // Joined before the next Hand, so that only one thread at a time runs the hand-off.
  feeder_.join();
  EXPECT_EQ(writer_.count(), 1u);
  Hand(Video(101));
  EXPECT_EQ(delivered_.frames().size(), 1u);
  EXPECT_EQ(writer_.frames.size(), 1u);
}

// --- Stream-info words for recording --------------------------------------------------------

TEST_F(FrameHandOffTest, WaitStreamInfoReturnsTheWordsOfAQualifyingVideoFrame) {
  // A frame qualifies when it carries video and both its words are non-zero.
  FrameShape video = Video(10);
  video.videoInfo1 = 0x1111;
  video.videoInfo2 = 0xF222;
  Hand(video);
  FrameShape audio = Audio(10);  // its words are 0; it neither signals nor replaces the pair
  Hand(audio);
  std::uint32_t second = 0;
  std::uint32_t first = 0;
  // The frame went through before this call, so the words must be kept for a later waiter and not
  // merely signalled. The second word is the first argument.
  EXPECT_TRUE(handOff_.WaitStreamInfo(&second, &first));
  EXPECT_EQ(second, 0xF222u);
  EXPECT_EQ(first, 0x1111u);
}

TEST_F(FrameHandOffTest, WaitStreamInfoGivesUpAfterTwoSecondsWithoutOne) {
  FrameShape oneWord = Video(10);
  oneWord.videoInfo1 = 5;  // the second word is 0: not enough
  Hand(oneWord);
  FrameShape audio = Audio(11);
  audio.videoInfo1 = 5;
  audio.videoInfo2 = 6;  // not a video frame
  Hand(audio);
  // Values that no frame here carries, so the checks at the end show that a failed wait leaves
  // both outputs alone.
  std::uint32_t second = 99;
  std::uint32_t first = 99;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(handOff_.WaitStreamInfo(&second, &first));
  // Slightly under two seconds, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1900));
  EXPECT_EQ(second, 99u);
  EXPECT_EQ(first, 99u);
}

// --- Replacing the process callback while frames flow ---------------------------------------

struct Pairing {
  std::uint8_t pattern;  // every copied byte of this pair's record
  std::atomic<int> calls{0};
  std::atomic<int> faults{0};
};

void CheckPair(unsigned char* data, std::int32_t length, void* user, std::uint8_t expected) {
  auto* pair = static_cast<Pairing*>(user);
  pair->calls.fetch_add(1, std::memory_order_relaxed);
  // The expected byte comes from the callback and the pattern from the user pointer. The loop adds
  // the record, whose copied bytes fill 29 to 87, and byte 8 the text. A wrong length ends the
  // test before any data is read.
  bool whole = length == kStreamInfoSize && pair->pattern == expected;
  for (std::size_t i = 29; whole && i < 88; ++i) whole = data[i] == expected;
  whole = whole && data[8] == expected;
  if (!whole) pair->faults.fetch_add(1, std::memory_order_relaxed);
}
// Two separate functions, because the callback pointer is itself one of the parts that could be
// mixed up.
void CallbackA(unsigned char* d, std::int32_t n, void* u) { CheckPair(d, n, u, 0xAA); }
void CallbackB(unsigned char* d, std::int32_t n, void* u) { CheckPair(d, n, u, 0xBB); }

TEST_F(FrameHandOffTest, ReplacingTheCallbackNeverMixesOldAndNew) {
  // The text repeats the record's fill byte, so the first character in the block can be checked
  // against the same pattern.
  const char textA[] = "\xAA\xAA\xAA";
  const char textB[] = "\xBB\xBB\xBB";
  CallerRecord recordA(textA, 0xAA);
  CallerRecord recordB(textB, 0xBB);
  Pairing pairA;
  pairA.pattern = 0xAA;
  Pairing pairB;
  pairB.pattern = 0xBB;
  handOff_.transport = Transport::kUdp;
  handOff_.SetProcessCallback(&CallbackA, &pairA, recordA.bytes);

  std::atomic<bool> done{false};
  // Swaps complete sets without a pause while the test thread hands frames off, so that
  // replacements fall at many different points of a hand-off.
  std::thread replacer([&] {
    while (!done.load()) {
      handOff_.SetProcessCallback(&CallbackB, &pairB, recordB.bytes);
      handOff_.SetProcessCallback(&CallbackA, &pairA, recordA.bytes);
    }
  });
  std::vector<std::uint8_t> frame = Build(Video(1));
  for (std::uint32_t s = 1; s <= 20000; ++s) {
    StoreU32(frame.data() + 8, s);  // a new second every frame: the callback fires each time
    handOff_.HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
  done.store(true);
  // Joined before the counts are read and before the records and pairs the replacer refers to go
  // out of scope.
  replacer.join();
  // Keeps the two zero-fault checks from passing merely because no callback ever ran.
  EXPECT_GT(pairA.calls.load() + pairB.calls.load(), 0);
  EXPECT_EQ(pairA.faults.load(), 0);
  EXPECT_EQ(pairB.faults.load(), 0);
}

TEST_F(FrameHandOffTest, ProcessCallbackMayCallBackIntoTheHandOff) {
  struct Reentry {
    TestHandOff* handOff;
    CallerRecord* record;
    int calls = 0;
    static void Callback(unsigned char*, std::int32_t, void* user) {
      auto* self = static_cast<Reentry*>(user);
      ++self->calls;
      // Would deadlock if the hand-off called the process callback while holding the lock that
      // this call or SetOperation takes.
      self->handOff->SetProcessCallback(&Callback, self, self->record->bytes);
      self->handOff->SetOperation(kOperationResume);
    }
  };
  Reentry reentry{&handOff_, &record_};
  handOff_.SetProcessCallback(&Reentry::Callback, &reentry, record_.bytes);
  Hand(Video(5));
  Hand(Video(6));
  // The second call shows that the set installed from inside the callback is in force for the next
  // frame.
  EXPECT_EQ(reentry.calls, 2);
}

}  // namespace
}  // namespace kavrel
