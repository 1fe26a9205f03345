// jobs/NodeRing.h - a fixed ring of nodes through which item pointers move.
//
// The ring is built once; pushing and popping move one pointer in constant time and never
// allocate. The count items lie in consecutive nodes from head forward to tail. No locking:
// the owner locks.
#pragma once

#include <cstdint>

namespace kavrel {

struct RingNode {
  void* buffer = nullptr;  // the item held; null when the node is empty
  RingNode* next = nullptr;
  RingNode* prev = nullptr;
};

class NodeRing {
 public:
  NodeRing() = default;
  virtual ~NodeRing();
  NodeRing(const NodeRing&) = delete;
  NodeRing& operator=(const NodeRing&) = delete;

  // Makes a ring of n empty nodes; 0, or -1 when n <= 0 or a node cannot be made (the list
  // then stays as it was).
  std::int32_t Build(std::int32_t n);
  // Stores item in the node after tail; the new count, or -1 (and "\nNULL" on standard output)
  // when there is no empty node there.
  std::int32_t PushBack(void* item);
  void* PopFront();  // oldest item, or null when empty
  void* PopBack();   // newest item, or null when empty
  void* Front() const;
  void* Back() const;
  void FreeNodes();

  std::int32_t count() const { return count_; }
  RingNode* head() const { return head_; }
  RingNode* tail() const { return tail_; }

  // Takes item out of the list wherever it stands; the items behind it move one node towards
  // the head, keeping their order. False when item is not in the list.
  bool Remove(void* item);

 private:
  RingNode* head_ = nullptr;
  RingNode* tail_ = nullptr;
  std::int32_t count_ = 0;
};

}  // namespace kavrel
