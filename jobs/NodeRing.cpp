// jobs/NodeRing.cpp - the fixed node ring behind the pool's queues and the frame slots.
//
// Nodes are made once by Build and freed by FreeNodes; items move between them. An empty list
// keeps head and tail where the last pop left them, so the next push lands in the node after
// tail and that node becomes the head as well.
#include "jobs/NodeRing.h"

#include <new>

#include "log/Log.h"

namespace kavrel {

namespace {

// Frees a chain of nodes linked through next, ending at null.
void DeleteChain(RingNode* node) {
  while (node != nullptr) {
    RingNode* next = node->next;
    delete node;
    node = next;
  }
}

}  // namespace

NodeRing::~NodeRing() {
  FreeNodes();
  head_ = nullptr;
  tail_ = nullptr;
}

std::int32_t NodeRing::Build(std::int32_t n) {
  if (n <= 0) return -1;
  RingNode* first = nullptr;
  try {
    first = new RingNode;
    RingNode* last = first;
    for (std::int32_t i = 1; i < n; ++i) {
      RingNode* node = new RingNode;
      node->prev = last;
      last->next = node;
      last = node;
    }
    // A ring built over an old one replaces it: the old nodes would otherwise be lost.
    FreeNodes();
    last->next = first;
    first->prev = last;
    head_ = last;
    tail_ = last;
    return 0;
  } catch (const std::bad_alloc&) {
    // The nodes made so far are still a null-terminated chain from first; the list itself has
    // not been touched.
    // Said in the log, never on the host's own output.
    DeleteChain(first);
    log::WriteLog("Out of memory: a ring of %d nodes could not be made", static_cast<int>(n));
    return -1;
  }
}

std::int32_t NodeRing::PushBack(void* item) {
  // A null item would look like an empty node inside the counted run; refuse it quietly.
  if (item == nullptr) return -1;
  // No empty node after the tail: the caller counts the refusal.
  if (tail_ == nullptr || tail_->next == nullptr || tail_->next->buffer != nullptr) return -1;
  RingNode* node = tail_->next;
  node->buffer = item;
  tail_ = node;
  if (count_ == 0) head_ = node;
  return ++count_;
}

void* NodeRing::PopFront() {
  if (count_ == 0 || head_ == nullptr) return nullptr;
  void* item = head_->buffer;
  head_->buffer = nullptr;
  head_ = head_->next;
  --count_;
  return item;
}

void* NodeRing::PopBack() {
  if (count_ == 0 || tail_ == nullptr) return nullptr;
  void* item = tail_->buffer;
  tail_->buffer = nullptr;
  tail_ = tail_->prev;
  --count_;
  return item;
}

void* NodeRing::Front() const { return head_ != nullptr ? head_->buffer : nullptr; }

void* NodeRing::Back() const { return tail_ != nullptr ? tail_->buffer : nullptr; }

void NodeRing::FreeNodes() {
  RingNode* start = tail_ != nullptr ? tail_ : head_;
  if (start != nullptr) {
    // Open the ring before the start node, then free the chain; a ring of one node is opened
    // by clearing its own next.
    start->prev->next = nullptr;
    DeleteChain(start);
  }
  head_ = nullptr;
  tail_ = nullptr;
  count_ = 0;
}

bool NodeRing::Remove(void* item) {
  if (item == nullptr || head_ == nullptr) return false;
  RingNode* node = head_;
  std::int32_t i = 0;
  while (i < count_ && node->buffer != item) {
    node = node->next;
    ++i;
  }
  if (i == count_) return false;
  // Move every item behind the removed one a node towards the head, then drop the tail node.
  while (node != tail_) {
    node->buffer = node->next->buffer;
    node = node->next;
  }
  tail_->buffer = nullptr;
  tail_ = tail_->prev;
  --count_;
  return true;
}

}  // namespace kavrel
