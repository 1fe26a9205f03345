// The socket layer's waker and its datagram receive that tells a long datagram by its size.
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
#if !defined(_WIN32)
    ASSERT_NE(waker_, kNoSocket) << "POSIX always has a waker";
#endif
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
  if (NoWaker()) GTEST_SKIP() << "no waker on this platform: waits end within one slice";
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

}  // namespace
}  // namespace kavrel::platform
