// The stream counters of the assembly side: every packet offered to the reassembler is taken
// or dropped under exactly one reason, every frame begun is handed off, evicted, left with a
// hole or still pending, and every frame handed off is delivered or dropped for one reason.
// Fed by hand, without threads (but for the pause, which holds the assembly thread).
#include "jobs/StreamCounters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "assembly/Reassembler.h"
#include "assembly/StreamParser.h"
#include "delivery/FrameDelivery.h"
#include "kavrel/Kavrel.h"
#include "record/RecordWriter.h"
#include "session/FrameHandOff.h"
#include "support/NssBuilders.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::Bytes;
using Counted = StreamCounter StreamCounters::Assembled::*;
using HandedOffCounted = StreamCounter StreamCounters::HandedOff::*;

// The eviction case counts on this number: five unfinished frames in three slots push out two.
constexpr std::int32_t kSlots = 3;
// Holds the 3000-byte frames used here with room to spare; the oversize case asks for one byte
// more than this.
constexpr std::int32_t kSlotSize = 8192;
// Limits the wait for the assembly thread to reach the gate, so a frame that is never held fails
// the test and does not hang it.
constexpr auto kBound = std::chrono::seconds(10);

// Does nothing with the frame; it is there so that the delivery has a callback to hand frames to.
void CountFrame(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void*) {}

// Answers 0 for each frame and keeps nothing, since the tests look at the recorded counters and
// not at what was written.
class RecordsEverything : public RecordWriter {
 public:
  std::int32_t WriteFrame(const std::uint8_t*, std::uint32_t) override { return 0; }
};

// A reassembler whose hand-off delivers to a decode callback, all counted.
class Counting {
 public:
  // Wires the parts to each other through pointers into this same object, so a copy would still
  // count and deliver through the first one.
  explicit Counting(Transport transport = Transport::kUdp) : frames(&handOff), stream(&handOff) {
    delivery_.mode = DeliveryMode::kCallback;
    delivery_.SetCallBack(&CountFrame, nullptr);
    handOff.delivery = &delivery_;
    handOff.transport = transport;
    handOff.counters = &counters;
    frames.SetCounters(&counters);
    stream.SetCounters(&counters);
    // The result is kept for the tests to assert, because a fatal gtest assertion cannot be used
    // in a constructor.
    ok = frames.Setup(kSlots, kSlotSize);
  }

  void Put(const std::vector<Bytes>& packets) {
    // The answers are ignored: refused packets are part of the cases, and the counters are what is
    // checked. Taken or dropped, each packet adds to offered.
    for (const Bytes& p : packets) frames.PutPacket(p.data(), static_cast<std::uint32_t>(p.size()));
    offered += packets.size();
  }

  // The sums that must hold whatever was fed.
  void ExpectSumsAddUp() const {
    // Byte stream tests never raise offered, so there the first sum demands that the packet
    // counters all stay at 0.
    const auto& a = counters.assembled;
    const auto& h = counters.handedOff;
    EXPECT_EQ(offered, a.packets.Get() + a.droppedTooShort.Get() + a.droppedShorter.Get() +
                           a.droppedTooLarge.Get() + a.droppedNoSlot.Get() +
                           a.droppedFrameTooLarge.Get() + a.droppedIndexOutside.Get() +
                           a.droppedDuplicate.Get())
        << "packets";
    // framesPending has to fall again when a frame leaves its slot. With five frames begun in
    // three slots the sum reads 5 = 0 handed off + 2 evicted + 0 with a hole + 3 pending.
    EXPECT_EQ(a.framesStarted.Get(), h.frames.Get() + a.framesEvicted.Get() +
                                         a.framesWithHole.Get() + a.framesPending.Get())
        << "frames begun";
    // gateHeld and recordedFrames are left out because they are not endings: a held or recorded
    // frame still goes on to one of these four.
    EXPECT_EQ(h.frames.Get(),
              h.delivered.Get() + h.gateDropped.Get() + h.badLengths.Get() + h.droppedStopped.Get())
        << "frames handed off";
  }

  // Members are destroyed in reverse order, so the counters and the hand-off outlive the
  // reassembler and the parser that point to them.
  StreamCounters counters;
  FrameHandOff handOff;
  Reassembler frames;
  StreamParser stream;
  std::uint64_t offered = 0;
  bool ok = false;

 private:
  FrameDelivery delivery_;
};

// The default length makes three packets of 1400, 1400 and 200 bytes.
std::vector<Bytes> WholeFrame(std::uint32_t id, std::uint32_t length = 3000) {
  return test::Packetise(id, test::MakePacketFrame(length, id), 1400);
}

Bytes Payload(std::size_t n) { return Bytes(n, 0x5A); }

// Takes the header fields as given, without checking that they agree, so the cases can build
// packets whose index, count or lengths contradict each other.
Bytes Packet(std::uint32_t id, std::uint32_t frameLength, std::uint32_t index, std::uint32_t count,
             std::uint16_t payload) {
  const Bytes bytes = Payload(payload);
  return test::MakePacket(id, frameLength, index, count, bytes.data(), payload);
}

struct PacketCase {
  const char* name;
  std::function<std::vector<Bytes>()> packets;
  // Null when the case expects no drop; the packet sum then covers the drop counters.
  Counted counter;  // the one drop reason the case shows
  std::uint64_t dropped;
  std::uint64_t taken;
  std::uint64_t delivered;
};

TEST(StreamCountersAssembly, EachPacketIsTakenOrDroppedForOneReason) {
  // In "index past the slot" the index 9 is below the count 11, but at a stride of 1400 the packet
  // would begin at 12600, beyond the 8192 bytes of a slot. It shares its drop reason with an index
  // that is not below the count.
  const PacketCase kCases[] = {
      {"a whole frame", [] { return WholeFrame(1); }, nullptr, 0, 3, 1},
      {"shorter than a header", [] { return std::vector<Bytes>{Bytes(13, 1)}; },
       &StreamCounters::Assembled::droppedTooShort, 1, 0, 0},
      {"shorter than its header says",
       [] {
         // The header still announces 1400 payload bytes, while 700 bytes arrive in all, header
         // included.
         Bytes cut = Packet(1, 3000, 0, 3, 1400);
         cut.resize(700);
         return std::vector<Bytes>{cut};
       },
       &StreamCounters::Assembled::droppedShorter, 1, 0, 0},
      {"payload over 1486", [] { return std::vector<Bytes>{Packet(1, 3000, 0, 3, 1487)}; },
       &StreamCounters::Assembled::droppedTooLarge, 1, 0, 0},
      {"index equal to the count", [] { return std::vector<Bytes>{Packet(1, 3000, 3, 3, 1000)}; },
       &StreamCounters::Assembled::droppedIndexOutside, 1, 0, 0},
      {"index past the slot", [] { return std::vector<Bytes>{Packet(1, 3000, 9, 11, 1400)}; },
       &StreamCounters::Assembled::droppedIndexOutside, 1, 0, 0},
      {"frame larger than a slot",
       [] { return std::vector<Bytes>{Packet(1, kSlotSize + 1, 0, 6, 1400)}; },
       &StreamCounters::Assembled::droppedFrameTooLarge, 1, 0, 0},
      {"a packet twice",
       [] {
         std::vector<Bytes> p = WholeFrame(1);
         // Gives the order 0, 0, 1, 2: four packets offered, three taken and one dropped as a
         // duplicate.
         p.insert(p.begin() + 1, p[0]);
         return p;
       },
       &StreamCounters::Assembled::droppedDuplicate, 1, 3, 1},
      {"the parked last packet twice",
       [] {
         const std::vector<Bytes> p = WholeFrame(1);
         // The copy arrives while the last packet is the only one its frame has, and it must be
         // recognised even then. The frame still completes from the other two.
         return std::vector<Bytes>{p[2], p[2], p[0], p[1]};
       },
       &StreamCounters::Assembled::droppedDuplicate, 1, 3, 1},
      {"reordered, and twice before the frame is whole",
       [] {
         const std::vector<Bytes> p = WholeFrame(1);
         // Both copies come while packet 2 is missing, so the slot still knows what it has: five
         // offered, three taken, two dropped.
         return std::vector<Bytes>{p[1], p[0], p[1], p[0], p[2]};
       },
       &StreamCounters::Assembled::droppedDuplicate, 2, 3, 1},
      // The frame has left: nothing remembers it, so its late copy begins a frame of its own,
      // which stays pending until it is evicted.
      {"a copy after its frame was handed off",
       [] {
         std::vector<Bytes> p = WholeFrame(1);
         // All four packets are taken and two frames begun: one handed off, one pending. That is
         // why the expected duplicate count is 0.
         p.push_back(p[2]);
         return p;
       },
       &StreamCounters::Assembled::droppedDuplicate, 0, 4, 1},
  };
  for (const PacketCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Counting s;
    ASSERT_TRUE(s.ok);
    s.Put(c.packets());
    const auto& a = s.counters.assembled;
    if (c.counter != nullptr) {
      EXPECT_EQ((a.*c.counter).Get(), c.dropped);
    }
    EXPECT_EQ(a.packets.Get(), c.taken);
    EXPECT_EQ(s.counters.handedOff.delivered.Get(), c.delivered);
    // Taken plus dropped makes up the packets offered in each case, so this sum also proves that
    // no other drop reason was counted.
    s.ExpectSumsAddUp();
  }
}

struct FrameCase {
  const char* name;
  // Gets the whole fixture and not just packets, because some cases must set up the hand-off
  // before they feed it.
  std::function<void(Counting&)> feed;
  Counted assembled;           // the frame counter of the reassembler the case shows, or null
  HandedOffCounted handedOff;  // or the one of the hand-off
  std::uint64_t expected;
};

TEST(StreamCountersAssembly, EachFrameEndsOneWay) {
  const FrameCase kCases[] = {
      {"unfinished frames past the slots are evicted",
       [](Counting& s) {
         // Frames 1 to 5 send their first packet only. Frames 4 and 5 find the three slots busy
         // and evict one frame each.
         for (std::uint32_t id = 1; id <= kSlots + 2; ++id) s.Put({Packet(id, 3000, 0, 3, 1400)});
       },
       &StreamCounters::Assembled::framesEvicted, nullptr, 2},
      {"unfinished frames wait in their slots",
       [](Counting& s) {
         s.Put({Packet(1, 3000, 0, 3, 1400), Packet(2, 3000, 1, 3, 1400)});
       },
       &StreamCounters::Assembled::framesPending, nullptr, 2},
      {"every packet came but bytes of the frame did not",
       [](Counting& s) {
         // Both packets of the announced two arrive, but they carry 1400 + 1000 = 2400 of 3000
         // bytes. The frame counts as begun and must not be handed off.
         s.Put({Packet(1, 3000, 0, 2, 1400), Packet(1, 3000, 1, 2, 1000)});
       },
       &StreamCounters::Assembled::framesWithHole, nullptr, 1},
      {"header lengths that do not fit",
       [](Counting& s) {
         Bytes frame = test::MakePacketFrame(3000, 1);
         // Written before the frame is cut into packets, so the reassembler gets a complete frame
         // and the bad length comes to light at the hand-off. The value is far larger than the
         // 3000-byte frame.
         StoreU32(frame.data() + kPacketFrameLead + 12, 0x7FFFFFF0u);  // videoLength
         s.Put(test::Packetise(1, frame, 1400));
       },
       nullptr, &StreamCounters::HandedOff::badLengths, 1},
      // The decode callback never sees a frame of no bytes: it is not counted as delivered.
      {"a frame of no bytes had nothing to deliver",
       [](Counting& s) { s.Put({Packet(1, 0, 0, 1, 0)}); }, nullptr,
       &StreamCounters::HandedOff::droppedStopped, 1},
      {"after the playback stop",
       [](Counting& s) {
         // The reassembler does not stop with the playback: it still completes the frame, and the
         // hand-off drops it.
         s.handOff.SetOperation(kOperationStop);
         s.Put(WholeFrame(1));
       },
       nullptr, &StreamCounters::HandedOff::droppedStopped, 1},
      {"recorded",
       [](Counting& s) {
         // Static, so it outlives the lambda whose hand-off pointer refers to it; the pointer is
         // cleared again before the lambda returns.
         static RecordsEverything writer;
         s.handOff.writer = &writer;
         s.Put(WholeFrame(1));
         s.Put(WholeFrame(2));
         s.handOff.writer = nullptr;
       },
       nullptr, &StreamCounters::HandedOff::recordedFrames, 2},
  };
  for (const FrameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Counting s;
    ASSERT_TRUE(s.ok);
    c.feed(s);
    // Each case names one counter, in one group or the other, and leaves the other pointer null.
    if (c.assembled != nullptr) {
      EXPECT_EQ((s.counters.assembled.*c.assembled).Get(), c.expected);
    }
    if (c.handedOff != nullptr) {
      EXPECT_EQ((s.counters.handedOff.*c.handedOff).Get(), c.expected);
    }
    s.ExpectSumsAddUp();
  }
}

TEST(StreamCountersAssembly, RecordedBytesAreTheFramesAsHandedOff) {
  Counting s;
  ASSERT_TRUE(s.ok);
  RecordsEverything writer;
  s.handOff.writer = &writer;
  s.Put(WholeFrame(1, 3000));
  s.Put(WholeFrame(2, 2000));
  // The leading bytes are not recorded: with a lead of 10 the two frames add 2990 + 1990 = 4980.
  EXPECT_EQ(s.counters.handedOff.recordedBytes.Get(),
            (3000u - kPacketFrameLead) + (2000u - kPacketFrameLead));
  // The tick depends on the clock, so the test can only ask that the hand-off set it.
  EXPECT_NE(s.counters.handedOff.lastFrameTick.Get(), 0u);
}

// ---- The TCP byte stream. ----

Bytes StreamRun(const std::vector<Bytes>& frames, std::uint32_t firstSequence) {
  // Joins one stream packet per frame into a single run, with sequence numbers going up by one
  // from firstSequence.
  Bytes run;
  std::uint32_t sequence = firstSequence;
  for (const Bytes& f : frames) {
    const Bytes packet = test::MakeStreamPacket(sequence++, f);
    run.insert(run.end(), packet.begin(), packet.end());
  }
  return run;
}

struct StreamCase {
  const char* name;
  std::function<Bytes()> bytes;
  std::int32_t result;
  // Expected for the frames handed off as well, since the parser passes a frame on within the same
  // call.
  std::uint64_t framesStarted;
  std::uint64_t gateDropped;
  std::uint64_t markers;
  std::uint64_t sequenceErrors;
  std::uint64_t parseErrors;
};

TEST(StreamCountersAssembly, TheByteStreamCountsPacketsMarkersAndErrors) {
  // The last two cases show how errors overlap. A first sequence of 2 counts as both a sequence
  // error and a parse error, and a 72-byte marker counts as a marker although reading it fails; 73
  // is accepted.
  const StreamCase kCases[] = {
      {"two frames in order",
       [] {
         return StreamRun({test::MakeFrame(100, 0, 100, 0, 1), test::MakeFrame(100, 0, 101, 0, 2)},
                          1);
       },
       0, 2, 0, 0, 0, 0},
      {"an older frame after a newer one is dropped by the gate",
       [] {
         return StreamRun({test::MakeFrame(100, 0, 101, 0, 1), test::MakeFrame(100, 0, 100, 0, 2)},
                          1);
       },
       0, 2, 1, 0, 0, 0},
      {"a marker between frames",
       [] {
         Bytes run = StreamRun({test::MakeFrame(100, 0, 100, 0, 1)}, 1);
         const Bytes marker = test::MakeMarker(1, 0, 73);
         run.insert(run.end(), marker.begin(), marker.end());
         // The numbering starts at 1 again after the marker, and that is no sequence error. The
         // marker counts as a frame too, which gives three frames begun for two real ones.
         const Bytes after = StreamRun({test::MakeFrame(100, 0, 101, 0, 2)}, 1);
         run.insert(run.end(), after.begin(), after.end());
         return run;
       },
       0, 3, 0, 1, 0, 0},
      {"a jump in the sequence", [] { return StreamRun({test::MakeFrame(100, 0, 100, 0, 1)}, 2); },
       -1, 0, 0, 0, 1, 1},
      {"a marker too short to read", [] { return test::MakeMarker(1, 0, 72); }, -1, 0, 0, 1, 0, 1},
  };
  for (const StreamCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Counting s(Transport::kTcpStream);
    ASSERT_TRUE(s.ok);
    const Bytes run = c.bytes();
    // The run goes in with one call, so the parser has to find the packet borders itself.
    EXPECT_EQ(s.stream.PutStreamData(run.data(), static_cast<std::uint32_t>(run.size())), c.result);
    const auto& a = s.counters.assembled;
    EXPECT_EQ(a.framesStarted.Get(), c.framesStarted);
    EXPECT_EQ(s.counters.handedOff.frames.Get(), c.framesStarted);
    EXPECT_EQ(s.counters.handedOff.gateDropped.Get(), c.gateDropped);
    EXPECT_EQ(a.streamMarkers.Get(), c.markers);
    EXPECT_EQ(a.streamSequenceErrors.Get(), c.sequenceErrors);
    EXPECT_EQ(a.streamParseErrors.Get(), c.parseErrors);
    // A lower bound only, because a packet can be counted and still not lead to a frame.
    EXPECT_GE(a.streamPackets.Get(), c.framesStarted);
    s.ExpectSumsAddUp();
  }
}

TEST(StreamCountersAssembly, AFrameHeldByAPauseIsCountedOnce) {
  Counting s(Transport::kTcpStream);
  ASSERT_TRUE(s.ok);
  s.handOff.SetOperation(kOperationPause);
  const Bytes frame = test::MakeFrame(100, 0, 100, 0, 1);
  // OnFrame does not return while the pause lasts, so it needs a thread of its own; called here,
  // it would block the test before the resume.
  std::thread assembly(
      [&] { s.handOff.OnFrame(frame.data(), static_cast<std::uint32_t>(frame.size())); });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Waiting for the counter makes sure that the frame is already at the gate when the resume
  // comes. Resumed earlier, it might pass without being held.
  while (s.counters.handedOff.gateHeld.Get() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // These checks must not be fatal: returning before the join would destroy a joinable thread,
  // which terminates the process.
  EXPECT_EQ(s.counters.handedOff.gateHeld.Get(), 1u);
  EXPECT_EQ(s.counters.handedOff.delivered.Get(), 0u);
  s.handOff.SetOperation(kOperationResume);
  assembly.join();
  // Still 1 after the release: waking up and passing the gate does not count the hold again.
  EXPECT_EQ(s.counters.handedOff.gateHeld.Get(), 1u);
  EXPECT_EQ(s.counters.handedOff.delivered.Get(), 1u);
}

TEST(StreamCountersState, TheFirstEndIsKept) {
  struct Case {
    const char* name;
    std::vector<ReceiveState> ends;  // after MarkRunning, in this order
    ReceiveState state;
    // The answer follows the end that is kept, not the one passed in. A stop after a parse error
    // answers true, while a failed read after a stop answers false.
    std::vector<bool> reported;  // what each MarkEnded answered
  };
  const Case kCases[] = {
      {"the peer's close", {ReceiveState::kPeerClosed}, ReceiveState::kPeerClosed, {true}},
      {"a parse error, then a stop",
       {ReceiveState::kParseError, ReceiveState::kStopped},
       ReceiveState::kParseError,
       {true, true}},
      {"a stop, then the failed read it causes",
       {ReceiveState::kStopped, ReceiveState::kReadFailed},
       ReceiveState::kStopped,
       {false, false}},
      {"a parse error, then the receive job's failed read",
       {ReceiveState::kParseError, ReceiveState::kReadFailed},
       ReceiveState::kParseError,
       {true, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamCounters counters;
    EXPECT_EQ(counters.State(), ReceiveState::kIdle);
    counters.MarkRunning();
    EXPECT_EQ(counters.State(), ReceiveState::kRunning);
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      EXPECT_EQ(counters.MarkEnded(c.ends[i]), c.reported[i]) << i;
    }
    EXPECT_EQ(counters.State(), c.state);
    counters.MarkRunning();  // a stream that ended does not run again
    EXPECT_EQ(counters.State(), c.state);
    // Reset is what leads out of an ended state, back to idle.
    counters.Reset();
    EXPECT_EQ(counters.State(), ReceiveState::kIdle);
  }
}

TEST(StreamCountersState, ResetSetsEveryCounterBack) {
  StreamCounters counters;
  // Touches one counter in each of the three groups, and uses both Add and Set, so a group that
  // Reset skipped would show.
  counters.received.packets.Add(5);
  counters.assembled.framesEvicted.Add(2);
  counters.handedOff.lastFrameTick.Set(99);
  counters.Reset();
  EXPECT_EQ(counters.received.packets.Get(), 0u);
  EXPECT_EQ(counters.assembled.framesEvicted.Get(), 0u);
  EXPECT_EQ(counters.handedOff.lastFrameTick.Get(), 0u);
}

}  // namespace
}  // namespace kavrel
