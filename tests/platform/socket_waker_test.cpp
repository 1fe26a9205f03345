// The socket layer's waker, its datagram receive that tells a long datagram by its size, and
// its batch receive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace kavrel::platform {
namespace {

constexpr std::int32_t kGenerousMs = 10000;

// A bound UDP socket on 127.0.0.1 and a sender aimed at it.
class DatagramPair : public testing::Test {
 protected:
  void SetUp() override {
    ParseIpv4("127.0.0.1", &loopback_);
    receiver_ = OpenSocket(SocketType::kUdp);
    sender_ = OpenSocket(SocketType::kUdp);
    ASSERT_NE(receiver_, kNoSocket);
    ASSERT_NE(sender_, kNoSocket);
    ASSERT_TRUE(Bind(receiver_, Ipv4Endpoint{loopback_, 0}));
    ASSERT_TRUE(LocalEndpoint(receiver_, &at_));
    at_.address = loopback_;
    waker_ = OpenWaker();
    ASSERT_NE(waker_, kNoSocket) << "every platform has a waker";
  }
  // The Windows backend offers no waker yet: its waits end within one slice instead.
  bool NoWaker() const { return waker_ == kNoSocket; }
  void TearDown() override {
    CloseWaker(waker_);
    CloseSocket(sender_);
    CloseSocket(receiver_);
  }
  void Send(std::int32_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), fill);
    ASSERT_EQ(SendTo(sender_, bytes.data(), size, at_), size);
  }

  std::uint32_t loopback_ = 0;
  SocketHandle receiver_ = kNoSocket;
  SocketHandle sender_ = kNoSocket;
  SocketHandle waker_ = kNoSocket;
  Ipv4Endpoint at_;
};

TEST_F(DatagramPair, ARaisedWakerEndsAWaitWithoutLimitUntilCleared) {
  if (NoWaker()) GTEST_SKIP() << "no waker on this platform: waits end within one slice";
  std::atomic<int> result{-1};
  std::thread waiter(
      [&] { result = static_cast<int>(WaitReadableOrWoken(receiver_, waker_, -1)); });
  RaiseWaker(waker_);
  waiter.join();  // would never end if the raise were not seen
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kWoken));
  // It stays raised until cleared, also when raised twice.
  RaiseWaker(waker_);
  EXPECT_EQ(WaitReadableOrWoken(receiver_, waker_, 0), WaitResult::kWoken);
  ClearWaker(waker_);
  EXPECT_EQ(WaitReadableOrWoken(receiver_, waker_, 0), WaitResult::kTimeout);
}

TEST_F(DatagramPair, AQueuedDatagramIsReadyEvenWithTheWakerRaised) {
  if (NoWaker()) GTEST_SKIP() << "no waker on this platform: waits end within one slice";
  Send(20, 1);
  RaiseWaker(waker_);
  EXPECT_EQ(WaitReadableOrWoken(receiver_, waker_, kGenerousMs), WaitResult::kReady);
  // Without a waker the wait watches the socket alone.
  EXPECT_EQ(WaitReadableOrWoken(receiver_, kNoSocket, kGenerousMs), WaitResult::kReady);
}

TEST_F(DatagramPair, AShutdownEndsAWaitWithoutLimit) {
#if defined(_WIN32)
  GTEST_SKIP() << "a shutdown does not end a waiting select() here (Wine): a Close raises the "
                  "waker as well, and that ends it";
#endif
  std::atomic<int> result{-1};
  std::thread waiter(
      [&] { result = static_cast<int>(WaitReadableOrWoken(receiver_, waker_, -1)); });
  ShutdownSocket(receiver_);
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kReady));
}

TEST_F(DatagramPair, ALongDatagramIsToldByItsSizeAndTheNextIsWhole) {
  Send(3000, 0x5A);
  Send(100, 0x22);
  ASSERT_EQ(WaitReadableOrWoken(receiver_, waker_, kGenerousMs), WaitResult::kReady);
  std::vector<std::uint8_t> buffer(1646 + 8, 0xEE);
  Ipv4Endpoint from;
  // Only 1646 bytes are stored; the guard bytes after them stay as they were. The count says
  // the datagram was longer (Linux tells its whole size, Winsock only that it did not fit).
  EXPECT_GT(ReceiveDatagram(receiver_, buffer.data(), 1646, &from), 1646);
  EXPECT_EQ(from.address, loopback_);
  EXPECT_EQ(buffer[1645], 0x5A);
  EXPECT_EQ(buffer[1646], 0xEE);
  ASSERT_EQ(WaitReadableOrWoken(receiver_, waker_, kGenerousMs), WaitResult::kReady);
  EXPECT_EQ(ReceiveDatagram(receiver_, buffer.data(), 1646, &from), 100);
  EXPECT_EQ(buffer[99], 0x22);
  // A datagram that fits exactly is not taken for a long one; nothing queued would block.
  Send(1646, 0x33);
  ASSERT_EQ(WaitReadableOrWoken(receiver_, waker_, kGenerousMs), WaitResult::kReady);
  EXPECT_EQ(ReceiveDatagram(receiver_, buffer.data(), 1646, &from), 1646);
  EXPECT_EQ(ReceiveDatagram(receiver_, buffer.data(), 1646, &from), kSocketWouldBlock);
}

// The batch receive and its one-by-one form behave alike: the queued datagrams in order, each
// in its own slot's buffer and no further, a long one told by its size, fewer than asked only
// once the queue is empty, then nothing.
TEST_F(DatagramPair, ABatchReceiveTakesWhatIsQueuedInOrderWithinEachSlot) {
  using Receive = std::int32_t (*)(SocketHandle, DatagramSlot*, std::int32_t);
  const struct {
    const char* name;
    Receive receive;
  } kForms[] = {{"batch", &ReceiveDatagrams}, {"one by one", &ReceiveDatagramsOneByOne}};
  constexpr std::int32_t kRoom = 1646;
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    Send(3000, 0x5A);
    Send(100, 0x22);
    Send(kRoom, 0x33);
    Send(50, 0x44);
    ASSERT_EQ(WaitReadableOrWoken(receiver_, waker_, kGenerousMs), WaitResult::kReady);
    std::vector<std::vector<std::uint8_t>> buffers(3, std::vector<std::uint8_t>(kRoom + 8, 0xEE));
    DatagramSlot slots[3];
    for (int i = 0; i < 3; ++i) slots[i] = DatagramSlot{buffers[i].data(), kRoom, -7, {}};
    ASSERT_EQ(form.receive(receiver_, slots, 3), 3);
    EXPECT_GT(slots[0].length, kRoom);
    EXPECT_EQ(slots[1].length, 100);
    EXPECT_EQ(slots[2].length, kRoom);
    const std::uint8_t fills[] = {0x5A, 0x22, 0x33};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(slots[i].buffer, buffers[i].data());
      EXPECT_EQ(slots[i].from.address, loopback_);
      EXPECT_EQ(buffers[i][0], fills[i]);
      EXPECT_EQ(buffers[i][kRoom], 0xEE) << "slot " << i << " was written past its capacity";
    }
    EXPECT_EQ(buffers[1][100], 0xEE);
    // One left: fewer than asked, and then an empty queue.
    ASSERT_EQ(form.receive(receiver_, slots, 3), 1);
    EXPECT_EQ(slots[0].length, 50);
    EXPECT_EQ(form.receive(receiver_, slots, 3), kSocketWouldBlock);
    // Calls that cannot be served.
    EXPECT_EQ(form.receive(receiver_, slots, 0), kSocketFailed);
    EXPECT_EQ(form.receive(receiver_, nullptr, 3), kSocketFailed);
    DatagramSlot noBuffer{nullptr, kRoom, 0, {}};
    EXPECT_EQ(form.receive(receiver_, &noBuffer, 1), kSocketFailed);
  }
}

}  // namespace
}  // namespace kavrel::platform
