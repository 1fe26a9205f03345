// Tests of the fixed node ring: order, capacity, removal and rebuilding.
#include "jobs/NodeRing.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrel {
namespace {

int items[8];  // addresses used as items
void* Item(int i) { return &items[i]; }

// Walks the ring from head and checks that it closes in both directions after n nodes.
void ExpectClosedRing(const NodeRing& list, int n) {
  RingNode* start = list.head();
  ASSERT_NE(start, nullptr);
  RingNode* node = start;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(node->next->prev, node);
    node = node->next;
  }
  EXPECT_EQ(node, start);
}

TEST(NodeRingTest, BuildWithNoNodesLeavesTheListUnchanged) {
  for (int n : {0, -1, -100}) {
    NodeRing list;
    EXPECT_EQ(list.Build(n), -1) << n;
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.tail(), nullptr);

    NodeRing built;
    ASSERT_EQ(built.Build(3), 0);
    ASSERT_EQ(built.PushBack(Item(0)), 1);
    RingNode* head = built.head();
    EXPECT_EQ(built.Build(n), -1) << n;
    EXPECT_EQ(built.head(), head);
    EXPECT_EQ(built.count(), 1);
    EXPECT_EQ(built.Front(), Item(0));
  }
}

TEST(NodeRingTest, BuildMakesAClosedRingWithHeadAndTailOnTheLastNode) {
  NodeRing list;
  ASSERT_EQ(list.Build(5), 0);
  EXPECT_EQ(list.head(), list.tail());
  EXPECT_EQ(list.count(), 0);
  ExpectClosedRing(list, 5);
}

TEST(NodeRingTest, PopFrontGivesTheOldestAndPopBackTheNewest) {
  NodeRing list;
  ASSERT_EQ(list.Build(4), 0);
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_EQ(list.PopBack(), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.PushBack(Item(i)), i + 1);
  EXPECT_EQ(list.Front(), Item(0));
  EXPECT_EQ(list.Back(), Item(2));
  EXPECT_EQ(list.PopBack(), Item(2));
  EXPECT_EQ(list.PopFront(), Item(0));
  EXPECT_EQ(list.PopFront(), Item(1));
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_EQ(list.PopBack(), nullptr);
}

TEST(NodeRingTest, ItemsGoRoundTheRingManyTimesInOrder) {
  NodeRing list;
  ASSERT_EQ(list.Build(3), 0);
  int next = 0;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(list.PushBack(Item(round % 8)), 1);
    ASSERT_EQ(list.PushBack(Item((round + 1) % 8)), 2);
    EXPECT_EQ(list.PopFront(), Item(round % 8));
    EXPECT_EQ(list.PopFront(), Item((round + 1) % 8));
    ++next;
  }
  EXPECT_EQ(next, 20);
}

// The refusal is the answer alone: nothing reaches the host's own output.
TEST(NodeRingTest, AFullRingRefusesWithoutPrinting) {
  NodeRing list;
  ASSERT_EQ(list.Build(2), 0);
  ASSERT_EQ(list.PushBack(Item(0)), 1);
  ASSERT_EQ(list.PushBack(Item(1)), 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(list.PushBack(Item(2)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(list.PopFront(), Item(0));
  EXPECT_EQ(list.PopFront(), Item(1));
}

TEST(NodeRingTest, AListWithoutNodesRefusesEveryPush) {
  NodeRing list;
  testing::internal::CaptureStdout();
  EXPECT_EQ(list.PushBack(Item(0)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(list.Front(), nullptr);
  EXPECT_EQ(list.Back(), nullptr);
}

TEST(NodeRingTest, ANullItemIsRefused) {
  NodeRing list;
  ASSERT_EQ(list.Build(2), 0);
  EXPECT_EQ(list.PushBack(nullptr), -1);
  EXPECT_EQ(list.count(), 0);
}

TEST(NodeRingTest, OneNodeRingPushPopPushAndFreeOnce) {
  NodeRing list;
  ASSERT_EQ(list.Build(1), 0);
  ExpectClosedRing(list, 1);
  EXPECT_EQ(list.PushBack(Item(0)), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(list.PushBack(Item(1)), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(list.PopFront(), Item(0));
  EXPECT_EQ(list.PushBack(Item(1)), 1);
  EXPECT_EQ(list.PopBack(), Item(1));
  EXPECT_EQ(list.PushBack(Item(2)), 1);
  list.FreeNodes();  // the sanitizer build sees a double or missing free
  EXPECT_EQ(list.head(), nullptr);
  EXPECT_EQ(list.tail(), nullptr);
  EXPECT_EQ(list.count(), 0);
  list.FreeNodes();  // nothing left to free
}

TEST(NodeRingTest, RebuildingReplacesTheOldRing) {
  NodeRing list;
  ASSERT_EQ(list.Build(2), 0);
  ASSERT_EQ(list.Build(4), 0);  // the leak checker sees the old nodes go
  ExpectClosedRing(list, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list.PushBack(Item(i)), i + 1);
}

struct RemoveCase {
  const char* name;
  int pushed;
  int removed;  // index of the item to remove; -1: an item not in the list
  bool found;
  std::vector<int> left;
};

TEST(NodeRingTest, RemoveKeepsTheOrderOfTheRest) {
  const RemoveCase kCases[] = {
      {"middle", 5, 2, true, {0, 1, 3, 4}}, {"oldest", 4, 0, true, {1, 2, 3}},
      {"newest", 4, 3, true, {0, 1, 2}},    {"only item", 1, 0, true, {}},
      {"absent", 3, -1, false, {0, 1, 2}},  {"empty list", 0, -1, false, {}},
  };
  for (const RemoveCase& c : kCases) {
    SCOPED_TRACE(c.name);
    NodeRing list;
    ASSERT_EQ(list.Build(6), 0);
    // Start the run part-way round the ring so that removal crosses the ring's seam.
    for (int i = 0; i < 4; ++i) {
      list.PushBack(Item(7));
      list.PopFront();
    }
    for (int i = 0; i < c.pushed; ++i) ASSERT_EQ(list.PushBack(Item(i)), i + 1);
    EXPECT_EQ(list.Remove(c.removed >= 0 ? Item(c.removed) : Item(6)), c.found);
    EXPECT_EQ(list.count(), static_cast<int>(c.left.size()));
    // The list must still take new items in order after the removal.
    ASSERT_GT(list.PushBack(Item(5)), 0);
    std::vector<int> out;
    while (void* item = list.PopFront()) out.push_back(static_cast<int*>(item) - items);
    std::vector<int> expected = c.left;
    expected.push_back(5);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace kavrel
