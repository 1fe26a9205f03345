// The decoder's bounded queue: frames come out in arrival order, a full queue drops its oldest
// frames (by count and by bytes) and says how many, a seek empties it.
#include "decoding/FrameQueue.h"

#include <gtest/gtest.h>

namespace vardo {
namespace {

// The tag fills the whole payload, so any byte read back names the frame. Drain reads the front
// byte, so bytes must be at least 1.
EncodedFrame Frame(std::uint8_t tag, std::size_t bytes = 1) {
  EncodedFrame f;
  f.bytes.assign(bytes, tag);
  return f;
}

// Empties the queue as it reads, so check bytes() or empty() for a filled queue before calling it.
std::vector<std::uint8_t> Drain(FrameQueue& q) {
  std::vector<std::uint8_t> tags;
  EncodedFrame f;
  while (q.Pop(&f)) tags.push_back(f.bytes.front());
  return tags;
}

TEST(FrameQueueTest, ArrivalOrderWhileThereIsRoom) {
  FrameQueue q(4, 1000);
  for (std::uint8_t t = 1; t <= 4; ++t) EXPECT_EQ(q.Push(Frame(t)), 0u);
  EXPECT_EQ(Drain(q), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(FrameQueueTest, FullQueueDropsTheOldest) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t maxBytes;
    std::vector<std::size_t> sizes;  // frame i is tagged i + 1
    // What push i alone must return, not a running total.
    std::vector<std::size_t> dropped;
    std::vector<std::uint8_t> left;
  };
  // With a bound of 10 bytes, 4 + 4 + 8 makes 16; dropping one 4 still leaves 12, so both go. The
  // 30-byte frame is over the bound even alone, yet it stays until the next push drops it.
  const Case cases[] = {
      {"one over the count", 3, 1000, {1, 1, 1, 1}, {0, 0, 0, 1}, {2, 3, 4}},
      {"capacity one keeps the newest", 1, 1000, {1, 1, 1}, {0, 1, 1}, {3}},
      {"bytes: a big frame pushes out two", 8, 10, {4, 4, 8}, {0, 0, 2}, {3}},
      {"a frame above the byte bound goes in alone", 8, 10, {2, 30, 2}, {0, 1, 1}, {3}},
      {"zero capacity acts as one", 0, 1000, {1, 1}, {0, 1}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q(c.capacity, c.maxBytes);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(q.Push(Frame(static_cast<std::uint8_t>(i + 1), c.sizes[i])), c.dropped[i])
          << "push " << i;
    }
    EXPECT_EQ(Drain(q), c.left);
  }
}

TEST(FrameQueueTest, ClearCountsWhatItDropped) {
  FrameQueue q(8, 1000);
  for (std::uint8_t t = 1; t <= 5; ++t) q.Push(Frame(t, 10));
  EXPECT_EQ(q.bytes(), 50u);
  EXPECT_EQ(q.Clear(), 5u);
  EXPECT_EQ(q.bytes(), 0u);
  // The queue must still work after Clear, with none of the five cleared frames coming out ahead
  // of tag 9.
  q.Push(Frame(9));
  EXPECT_EQ(Drain(q), (std::vector<std::uint8_t>{9}));
}

}  // namespace
}  // namespace vardo
