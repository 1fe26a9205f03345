// The TCP byte stream connection against a real peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "support/AsyncCall.h"
#include "support/SocketPeers.h"
#include "support/Wine.h"
#include "transport/TcpStreamConnection.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::AsyncCall;
using test::BoundedRecv;
using test::kPeerWaitMs;
using test::PatternBytes;

constexpr std::int32_t kBlock = 65536;

// A stream packet header; payloadLength 0 makes it the empty header that ends a Recv early.
std::vector<std::uint8_t> StreamHeader(std::uint16_t payloadLength, std::uint32_t sequence = 1) {
  std::vector<std::uint8_t> bytes(12, 0);
  StoreU16(bytes.data() + 2, payloadLength);
  StoreU32(bytes.data() + 8, sequence);
  return bytes;
}

std::vector<std::uint8_t> Join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TcpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_DFL);  // a send to a dead peer must not rely on SIGPIPE being off
#endif
    ASSERT_NE(listener_.port(), 0);
    connection_ = std::make_unique<TcpStreamConnection>("127.0.0.1", listener_.port(), 0);
    ASSERT_TRUE(connection_->Connect());
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
  }
  void TearDown() override { connection_->Close(); }

  test::StreamListener listener_;
  std::unique_ptr<TcpStreamConnection> connection_;
  test::PeerStream peer_;
};

TEST_F(TcpConnectionTest, FullBufferIsGatheredFromManyPieces) {
  // Pieces of odd sizes, 12-byte ones among them whose payloadLength is not 0.
  auto data = PatternBytes(kBlock);
  const std::size_t sizes[] = {1, 12, 999, 12, 4096, 30000};
  std::size_t offset = 0;
  for (std::size_t size : sizes) {
    if (size == 12) StoreU16(data.data() + offset + 2, 100);
    offset += size;
  }
  std::thread sender([&] {
    std::size_t sent = 0;
    for (std::size_t size : sizes) {
      peer_.SendAll(data.data() + sent, size);
      sent += size;
      platform::SleepMs(5);  // separate segments, not a timing assumption
    }
    peer_.SendAll(data.data() + sent, data.size() - sent);
  });
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  std::int32_t result = BoundedRecv(*connection_, buffer.get(), kBlock);
  sender.join();
  ASSERT_EQ(result, kBlock);
  EXPECT_EQ(std::memcmp(buffer.get(), data.data(), kBlock), 0);
}

TEST_F(TcpConnectionTest, EmptyHeaderAloneAtTheStartEndsTheRecv) {
  ASSERT_TRUE(peer_.SendAll(StreamHeader(0, 0)));
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  EXPECT_EQ(BoundedRecv(*connection_, buffer.get(), kBlock), 12);
}

TEST_F(TcpConnectionTest, EmptyHeaderReceivedAloneEndsTheRecvWithTheBytesSoFar) {
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  const auto lead = PatternBytes(500);
  ASSERT_TRUE(peer_.SendAll(lead));
  AsyncCall recv([&] { return connection_->Recv(buffer.get(), kBlock); },
                 [&] { connection_->Close(); });
  // The header must reach the connection in a receive of its own. Until the Recv has taken
  // the lead bytes, a header could join them in one receive; then the next one sent arrives
  // alone. So keep sending empty headers, well apart, until the Recv returns.
  std::int32_t headers = 0;
  while (!recv.WaitDone(50) && headers < 100) {
    ASSERT_TRUE(peer_.SendAll(StreamHeader(0, 0)));
    ++headers;
  }
  ASSERT_TRUE(recv.WaitDone(kPeerWaitMs));
  ASSERT_GE(headers, 1);
  EXPECT_EQ(recv.result(), 500 + 12 * headers);
  EXPECT_EQ(std::memcmp(buffer.get(), lead.data(), lead.size()), 0);
  EXPECT_EQ(LoadU16(buffer.get() + recv.result() - 12 + 2), 0);
}

TEST_F(TcpConnectionTest, EmptyHeaderArrivingWithOtherBytesDoesNotEndTheRecv) {
  const auto tail = PatternBytes(kBlock - 2 * (12 + 100));
  std::thread sender([&] {
    peer_.SendAll(Join(StreamHeader(0, 0), PatternBytes(100)));  // header first, one send
    platform::SleepMs(20);
    peer_.SendAll(Join(PatternBytes(100), StreamHeader(0, 0)));  // header last, one send
    platform::SleepMs(20);
    peer_.SendAll(tail);
  });
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  std::int32_t result = BoundedRecv(*connection_, buffer.get(), kBlock);
  sender.join();
  EXPECT_EQ(result, kBlock);
}

TEST_F(TcpConnectionTest, PeerCloseGives103) {
  ASSERT_TRUE(peer_.SendAll(PatternBytes(100)));
  peer_.Close();
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  EXPECT_EQ(BoundedRecv(*connection_, buffer.get(), kBlock),
            TcpStreamConnection::kStreamPeerClosed);
}

TEST_F(TcpConnectionTest, FailedReceiveClosesTheConnection) {
  if (test::UnderWine()) GTEST_SKIP() << "Wine sends no reset for a close with linger 0";
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  AsyncCall recv([&] { return connection_->Recv(buffer.get(), kBlock); },
                 [&] { connection_->Close(); });
  peer_.Reset();
  ASSERT_TRUE(recv.WaitDone(kPeerWaitMs));
  EXPECT_EQ(recv.result(), TcpStreamConnection::kStreamSocketError);
  EXPECT_FALSE(connection_->IsOpen());
  EXPECT_EQ(BoundedRecv(*connection_, buffer.get(), kBlock), TcpStreamConnection::kStreamBadCall);
}

TEST_F(TcpConnectionTest, BadArgumentsAndClosedConnectionGive102) {
  std::uint8_t byte = 0;
  EXPECT_EQ(connection_->Recv(nullptr, 10), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Recv(&byte, 0), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Send(nullptr, 10), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Send(&byte, -1), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Close(), 0);
  EXPECT_EQ(connection_->Recv(&byte, 1), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Send(&byte, 1), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Close(), 0);  // again: nothing left to close
}

TEST_F(TcpConnectionTest, CloseFromAnotherThreadEndsAWaitingRecv) {
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  ASSERT_TRUE(peer_.SendAll(PatternBytes(100)));  // some bytes, then silence
  AsyncCall recv([&] { return connection_->Recv(buffer.get(), kBlock); },
                 [&] { connection_->Close(); });
  EXPECT_FALSE(recv.WaitDone(100));  // still gathering
  connection_->Close();
  ASSERT_TRUE(recv.WaitDone(kPeerWaitMs));
  EXPECT_LT(recv.result(), 0);
  EXPECT_FALSE(connection_->IsOpen());
}

TEST_F(TcpConnectionTest, SendDeliversEveryByte) {
  const auto data = PatternBytes(1 << 20);
  std::vector<std::uint8_t> got(data.size());
  std::thread reader([&] { peer_.ReadExactly(got.data(), got.size()); });
  EXPECT_EQ(connection_->Send(data.data(), static_cast<std::int32_t>(data.size())),
            static_cast<std::int32_t>(data.size()));
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(TcpConnectionTest, PeerResetDuringSendGivesAnErrorWithoutSigpipe) {
  const auto data = PatternBytes(32 << 20);  // more than the socket buffers hold
  AsyncCall send(
      [&] { return connection_->Send(data.data(), static_cast<std::int32_t>(data.size())); },
      [&] { connection_->Close(); });
  EXPECT_FALSE(send.WaitDone(100));  // blocked: the peer reads nothing
  peer_.Reset();
  ASSERT_TRUE(send.WaitDone(kPeerWaitMs));
  EXPECT_EQ(send.result(), TcpStreamConnection::kStreamSocketError);
}

TEST_F(TcpConnectionTest, CloseFromAnotherThreadEndsABlockedSend) {
  const auto data = PatternBytes(32 << 20);
  AsyncCall send(
      [&] { return connection_->Send(data.data(), static_cast<std::int32_t>(data.size())); },
      [&] { connection_->Close(); });
  EXPECT_FALSE(send.WaitDone(100));
  connection_->Close();
  ASSERT_TRUE(send.WaitDone(kPeerWaitMs));
  EXPECT_EQ(send.result(), TcpStreamConnection::kStreamSocketError);
}

TEST_F(TcpConnectionTest, SendGivesUpWhenThePeerTakesNothing) {
  const auto data = PatternBytes(64 << 20);
  EXPECT_EQ(connection_->Send(data.data(), static_cast<std::int32_t>(data.size())),
            TcpStreamConnection::kStreamSocketError);
}

TEST(TcpConnectTest, PortWithoutListenerFailsWithoutWaitingForTheTimeLimit) {
  test::ClosedTcpPort closed;
  ASSERT_NE(closed.port(), 0);
  TcpStreamConnection connection("127.0.0.1", closed.port(), 0);
  std::uint32_t start = platform::TickCount();
  EXPECT_FALSE(connection.Connect());
  EXPECT_LT(platform::TickCount() - start,
            static_cast<std::uint32_t>(TcpStreamConnection::kConnectTimeoutMs));
  std::uint8_t byte = 0;
  EXPECT_EQ(connection.Send(&byte, 1),
            TcpStreamConnection::kStreamSocketError);  // socket kept, unusable
}

}  // namespace
}  // namespace kavrel
