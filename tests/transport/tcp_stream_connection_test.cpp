// The TCP byte stream connection against a real peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "support/AsyncCall.h"
#include "support/ConnectedStream.h"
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

// Size of the receive buffer in these tests. Cases are built around it: one byte less, exactly
// this much, and 100 bytes more.
constexpr std::int32_t kBlock = 65536;

// A stream packet header; payloadLength 0 makes it the empty header that ends a Recv early.
std::vector<std::uint8_t> StreamHeader(std::uint16_t payloadLength, std::uint32_t sequence = 1) {
  // The vector starts as twelve zero bytes and two fields are stored over it, so StreamHeader(0,
  // 0) is twelve zeros whatever the byte order.
  std::vector<std::uint8_t> bytes(12, 0);
  StoreU16(bytes.data() + 2, payloadLength);
  StoreU32(bytes.data() + 8, sequence);
  return bytes;
}

// The tests use connection_ and peer_ from the base fixture as the two ends of a stream that is
// already connected. Tests that need a different setup build their own connection.
class TcpStreamConnectionTest : public test::ConnectedStreamTest<TcpStreamConnection> {};

TEST_F(TcpStreamConnectionTest, QueuedBytesFillTheBufferWhateverTheirPieces) {
  // Pieces of odd sizes, 12-byte ones among them whose payloadLength is not 0, and empty
  // headers that share a send with other bytes (header first, header last): while bytes are
  // there to read, none of them ends the gathering. All of it is queued before the Recv.
  auto data = PatternBytes(kBlock);
  // The pieces add up to 35344 bytes, which leaves 30192 of the 65536 for the last send.
  const std::size_t sizes[] = {1, 12, 999, 12, 4096, 112, 112, 30000};
  std::size_t offset = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // The pattern could hold zeros at these two bytes by chance. Writing 100 there guarantees that
    // a 12-byte piece can't be taken for an empty header.
    if (sizes[i] == 12) StoreU16(data.data() + offset + 2, 100);
    if (sizes[i] == 112) {
      // Index 5 puts the empty header in bytes 0 to 11 of its piece, index 6 in bytes 100 to 111,
      // which are the last twelve of 112.
      const std::size_t at = offset + (i == 5 ? 0 : 100);
      std::memcpy(data.data() + at, StreamHeader(0, 0).data(), 12);
    }
    offset += sizes[i];
  }
  std::size_t sent = 0;
  for (std::size_t size : sizes) {
    ASSERT_TRUE(peer_.SendAll(data.data() + sent, size));
    sent += size;
  }
  // This brings the total to exactly kBlock, so the Recv below can end on a full buffer and need
  // not wait for the connection to fall quiet.
  ASSERT_TRUE(peer_.SendAll(data.data() + sent, data.size() - sent));
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  ASSERT_EQ(BoundedRecv(*connection_, buffer.get(), kBlock), kBlock);
  EXPECT_EQ(std::memcmp(buffer.get(), data.data(), kBlock), 0);
}

TEST_F(TcpStreamConnectionTest, AQuietConnectionEndsTheRecvWithTheBytesSoFar) {
  // Whatever the bytes are, once the peer sends nothing more the Recv hands on what came.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The cases share one connection, so each must be read to its last byte before the next is sent.
  // The second case has the size of an empty header but a payloadLength of 100, so the quiet has
  // to end that Recv and not the header rule.
  const Case kCases[] = {
      {"one byte", PatternBytes(1)},
      {"a stream header that is not empty", StreamHeader(100)},
      {"a frame's worth", PatternBytes(500)},
      {"one byte short of the buffer", PatternBytes(kBlock - 1)},
  };
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_.SendAll(c.bytes));
    // A large piece may come in several receives; they are all gathered.
    std::size_t got = 0;
    // Each round offers the room left behind the bytes already gathered. The longest case is 65535
    // bytes, so at least one byte of room remains. A result of 0 or less stops the test instead of
    // looping forever.
    while (got < c.bytes.size()) {
      const std::int32_t result =
          BoundedRecv(*connection_, buffer.get() + got, kBlock - static_cast<std::int32_t>(got));
      ASSERT_GT(result, 0);
      got += static_cast<std::size_t>(result);
    }
    EXPECT_EQ(got, c.bytes.size());
    EXPECT_EQ(std::memcmp(buffer.get(), c.bytes.data(), c.bytes.size()), 0);
  }
}

TEST_F(TcpStreamConnectionTest, EmptyHeaderAloneAtTheStartEndsTheRecv) {
  ASSERT_TRUE(peer_.SendAll(StreamHeader(0, 0)));
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  // The header is handed to the caller as data: the result is its 12 bytes, not 0 or an error
  // code.
  EXPECT_EQ(BoundedRecv(*connection_, buffer.get(), kBlock), 12);
}

TEST_F(TcpStreamConnectionTest, PeerCloseHandsOnTheBytesBeforeItThenGives103) {
  // What the peer sent before it closed comes first, whole; the end follows, once, and the
  // connection is released.
  struct Case {
    const char* name;
    std::size_t bytes;
    std::vector<std::int32_t> results;
  };
  // For the last case 65636 bytes are queued: the first Recv fills the buffer with 65536, the
  // second returns the remaining 100, and the third reports the close.
  const Case kCases[] = {
      {"nothing before the close", 0, {TcpStreamConnection::kStreamPeerClosed}},
      {"100 bytes", 100, {100, TcpStreamConnection::kStreamPeerClosed}},
      {"a full buffer and 100 bytes",
       kBlock + 100,
       {kBlock, 100, TcpStreamConnection::kStreamPeerClosed}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::StreamListener listener;
    // Each case needs its own connection, because reaching the end of the stream closes it.
    TcpStreamConnection connection("127.0.0.1", listener.port(), 0);
    // One thread can do both ends in this order: the system completes the handshake for a
    // listening socket before Accept is called.
    ASSERT_TRUE(connection.Connect());
    test::PeerStream peer = listener.Accept();
    ASSERT_TRUE(peer);
    const auto data = PatternBytes(c.bytes);
    ASSERT_TRUE(peer.SendAll(data));
    peer.Close();
    auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
    std::vector<std::int32_t> results;
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      const std::int32_t result = BoundedRecv(connection, buffer.get(), kBlock);
      results.push_back(result);
      // Only a positive result is a byte count. The closing code must add nothing to got, or the
      // comparison with data below would fail.
      if (result > 0) got.insert(got.end(), buffer.get(), buffer.get() + result);
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(got, data);
    EXPECT_FALSE(connection.IsOpen()) << "the socket is released at the end of the stream";
    // The peer's close is reported once. After it the connection counts as closed, so the same
    // valid arguments now give kStreamBadCall.
    EXPECT_EQ(BoundedRecv(connection, buffer.get(), kBlock), TcpStreamConnection::kStreamBadCall);
  }
}

TEST_F(TcpStreamConnectionTest, FailedReceiveClosesTheConnection) {
  if (test::UnderWine()) GTEST_SKIP() << "Wine sends no reset for a close with linger 0";
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  // The buffer is declared before the call object, so it is destroyed after it and stays valid
  // while the other thread may write into it. The second lambda closes the connection, which ends
  // a waiting Recv.
  AsyncCall recv([&] { return connection_->Recv(buffer.get(), kBlock); },
                 [&] { connection_->Close(); });
  peer_.Reset();
  ASSERT_TRUE(recv.WaitDone(kPeerWaitMs));
  EXPECT_EQ(recv.result(), TcpStreamConnection::kStreamSocketError);
  EXPECT_FALSE(connection_->IsOpen());
  EXPECT_EQ(BoundedRecv(*connection_, buffer.get(), kBlock), TcpStreamConnection::kStreamBadCall);
}

TEST_F(TcpStreamConnectionTest, BadArgumentsAndClosedConnectionGive102) {
  std::uint8_t byte = 0;
  // One argument is wrong at a time: a null pointer with a good length, then a good pointer with a
  // bad length.
  EXPECT_EQ(connection_->Recv(nullptr, 10), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Recv(&byte, 0), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Send(nullptr, 10), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Send(&byte, -1), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Close(), 0);
  // The arguments are valid now, so the code comes from the closed state. A caller can't tell the
  // two causes apart by the result.
  EXPECT_EQ(connection_->Recv(&byte, 1), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Send(&byte, 1), TcpStreamConnection::kStreamBadCall);
  EXPECT_EQ(connection_->Close(), 0);  // again: nothing left to close
}

TEST_F(TcpStreamConnectionTest, CloseFromAnotherThreadEndsAWaitingRecv) {
  auto buffer = std::make_unique<std::uint8_t[]>(kBlock);
  AsyncCall recv([&] { return connection_->Recv(buffer.get(), kBlock); },
                 [&] { connection_->Close(); });
  EXPECT_FALSE(recv.WaitDone(100));  // nothing sent: still waiting for a first byte
  connection_->Close();
  ASSERT_TRUE(recv.WaitDone(kPeerWaitMs));
  // Only the sign is checked here: a Recv ended by a local Close must not look like data or like
  // an empty result.
  EXPECT_LT(recv.result(), 0);
  EXPECT_FALSE(connection_->IsOpen());
}

TEST_F(TcpStreamConnectionTest, SendDeliversEveryByte) {
  const auto data = PatternBytes(1 << 20);
  std::vector<std::uint8_t> got(data.size());
  // The reader must run beside the Send. One MiB may be more than the socket buffers take, and
  // Send would then wait for room that nobody makes.
  std::thread reader([&] { peer_.ReadExactly(got.data(), got.size()); });
  EXPECT_EQ(connection_->Send(data.data(), static_cast<std::int32_t>(data.size())),
            static_cast<std::int32_t>(data.size()));
  // The reader writes into got, so it must have finished before the comparison.
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(TcpStreamConnectionTest, PeerResetDuringSendGivesAnErrorWithoutSigpipe) {
  const auto data = PatternBytes(32 << 20);  // more than the socket buffers hold
  AsyncCall send(
      [&] { return connection_->Send(data.data(), static_cast<std::int32_t>(data.size())); },
      [&] { connection_->Close(); });
  EXPECT_FALSE(send.WaitDone(100));  // blocked: the peer reads nothing
  // The reset arrives while Send is blocked. On POSIX systems writing to such a socket raises
  // SIGPIPE, which by default kills the process, so Send has to turn it into a return value.
  peer_.Reset();
  ASSERT_TRUE(send.WaitDone(kPeerWaitMs));
  EXPECT_EQ(send.result(), TcpStreamConnection::kStreamSocketError);
}

TEST_F(TcpStreamConnectionTest, CloseFromAnotherThreadEndsABlockedSend) {
  const auto data = PatternBytes(32 << 20);
  AsyncCall send(
      [&] { return connection_->Send(data.data(), static_cast<std::int32_t>(data.size())); },
      [&] { connection_->Close(); });
  EXPECT_FALSE(send.WaitDone(100));
  connection_->Close();
  ASSERT_TRUE(send.WaitDone(kPeerWaitMs));
  // Closing locally gives a blocked Send the same code as a reset by the peer.
  EXPECT_EQ(send.result(), TcpStreamConnection::kStreamSocketError);
}

TEST_F(TcpStreamConnectionTest, SendGivesUpWhenThePeerTakesNothing) {
  const auto data = PatternBytes(64 << 20);
  // Nothing reads, resets or closes during this call, so Send has to end by its own limit. It runs
  // on the test's thread, so without such a limit the test would hang here.
  EXPECT_EQ(connection_->Send(data.data(), static_cast<std::int32_t>(data.size())),
            TcpStreamConnection::kStreamSocketError);
}

TEST(TcpConnectTest, PortWithoutListenerFailsWithoutWaitingForTheTimeLimit) {
  test::ClosedTcpPort closed;
  ASSERT_NE(closed.port(), 0);
  TcpStreamConnection connection("127.0.0.1", closed.port(), 0);
  std::uint32_t start = platform::TickCount();
  EXPECT_FALSE(connection.Connect());
  // The unsigned difference stays right even if the tick counter wraps between the two readings.
  EXPECT_LT(platform::TickCount() - start,
            static_cast<std::uint32_t>(TcpStreamConnection::kConnectTimeoutMs));
  // Pointer and length are valid, so the code below shows that a failed Connect is not treated
  // like a closed connection, which would give kStreamBadCall.
  std::uint8_t byte = 0;
  EXPECT_EQ(connection.Send(&byte, 1),
            TcpStreamConnection::kStreamSocketError);  // socket kept, unusable
}

}  // namespace
}  // namespace kavrel
