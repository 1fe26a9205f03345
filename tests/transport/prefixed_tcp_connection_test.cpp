// The length-prefixed TCP connection against a real peer on 127.0.0.1.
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
#include "transport/PrefixedTcpConnection.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::AsyncCall;
using test::BoundedRecv;
using test::kPeerWaitMs;
using test::PatternBytes;

constexpr std::int32_t kJobBuffer = 65536;  // what the receive job asks for

// A 14-byte PacketHeader with the given payloadLength, followed by that many body bytes.
std::vector<std::uint8_t> Packet(std::uint16_t payloadLength, std::uint32_t frameId = 7) {
  // The length at offset 12 counts the body alone, so a payloadLength of 300 makes a packet of 314
  // bytes.
  std::vector<std::uint8_t> bytes(14, 0);
  StoreU32(bytes.data(), frameId);
  StoreU32(bytes.data() + 4, 5000);
  bytes[10] = 4;
  StoreU16(bytes.data() + 12, payloadLength);
  auto body = PatternBytes(payloadLength, frameId);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// The base class hands each test a connection_ that is already connected and the peer_ at its
// other end.
class PrefixedTcpConnectionTest : public test::ConnectedStreamTest<PrefixedTcpConnection> {};

TEST(PrefixedTcpBodyLengthTest, BodyLengthDecidesTheResult) {
  struct Case {
    std::uint16_t body;
    std::int32_t result;
  };
  // The result counts header and body, so 1400 gives 1414. That is the longest body taken: 1401 is
  // refused although the caller's buffer has room for far more.
  const Case kCases[] = {{0, 14}, {1, 15}, {1400, 1414}, {1401, -1}, {0xFFFF, -1}};
  for (const auto& c : kCases) {
    test::StreamListener listener;
    // Every case has a connection of its own, so a refused length cannot affect the next case.
    PrefixedTcpConnection connection("127.0.0.1", listener.port(), 0);
    ASSERT_TRUE(connection.Connect());
    test::PeerStream peer = listener.Accept();
    ASSERT_TRUE(peer);
    const auto packet = Packet(c.body);
    ASSERT_TRUE(peer.SendAll(packet));
    auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
    ASSERT_EQ(BoundedRecv(connection, buffer.get(), kJobBuffer), c.result) << c.body;
    if (c.result > 0) {
      EXPECT_EQ(std::memcmp(buffer.get(), packet.data(), packet.size()), 0) << c.body;
    }
  }
}

TEST_F(PrefixedTcpConnectionTest, PacketInPiecesArrivingApartIsOnePacket) {
  const auto first = Packet(300, 1);
  const auto second = Packet(20, 2);
  std::thread sender([&] {
    // The pauses make it likely that each piece is read separately. Recv has to join 9 and 5 bytes
    // into the header, then 100 and 200 into the body.
    peer_.SendAll(first.data(), 9);  // part of the header
    platform::SleepMs(100);
    peer_.SendAll(first.data() + 9, 5);  // rest of the header
    platform::SleepMs(300);
    peer_.SendAll(first.data() + 14, 100);  // part of the body
    platform::SleepMs(100);
    // The rest of the body and the next packet together.
    std::vector<std::uint8_t> rest(first.begin() + 114, first.end());
    // This write holds the last 200 bytes of the first packet and all 34 of the second. Whatever
    // is read beyond the first packet must be kept for the next Recv.
    rest.insert(rest.end(), second.begin(), second.end());
    peer_.SendAll(rest);
  });
  auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
  std::int32_t firstResult = BoundedRecv(*connection_, buffer.get(), kJobBuffer);
  ASSERT_EQ(firstResult, 314);
  EXPECT_EQ(std::memcmp(buffer.get(), first.data(), first.size()), 0);
  std::int32_t secondResult = BoundedRecv(*connection_, buffer.get(), kJobBuffer);
  sender.join();
  ASSERT_EQ(secondResult, 34);
  EXPECT_EQ(std::memcmp(buffer.get(), second.data(), second.size()), 0);
}

// Packets sent back to back, several read-ahead buffers' worth in one write, so that packets
// and headers straddle the ends of the reads: each comes whole and in order.
TEST_F(PrefixedTcpConnectionTest, ABurstLongerThanTheReadAheadComesOutPacketByPacket) {
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint8_t> burst;
  for (std::uint32_t i = 0; burst.size() < 4 * PrefixedTcpConnection::kReadAheadBytes; ++i) {
    // The body lengths run 0, 397, 794, 1191, 187 and so on, never above the 1400 allowed, so
    // packet ends fall at ever different places in the read-ahead buffer.
    sent.push_back(Packet(static_cast<std::uint16_t>((i * 397) % 1401), i));
    burst.insert(burst.end(), sent.back().begin(), sent.back().end());
  }
  // Sent from a thread of its own, because a write this long may have to wait until the loop below
  // has read part of it.
  std::thread sender([&] { peer_.SendAll(burst); });
  auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(BoundedRecv(*connection_, buffer.get(), kJobBuffer),
              static_cast<std::int32_t>(sent[i].size()))
        << "packet " << i;
    ASSERT_EQ(std::memcmp(buffer.get(), sent[i].data(), sent[i].size()), 0) << "packet " << i;
  }
  sender.join();
}

TEST_F(PrefixedTcpConnectionTest, PacketLargerThanTheCallersBufferIsRefused) {
  ASSERT_TRUE(peer_.SendAll(Packet(200)));
  // Exactly 100 bytes on the heap: writing the 214-byte packet would show under ASan.
  auto small = std::make_unique<std::uint8_t[]>(100);
  EXPECT_EQ(BoundedRecv(*connection_, small.get(), 100), PrefixedTcpConnection::kPrefixedFailed);
}

TEST_F(PrefixedTcpConnectionTest, BufferShorterThanAHeaderIsNeverWrittenPast) {
  ASSERT_TRUE(peer_.SendAll(Packet(0)));
  // Four bytes short of a header, so not even a packet with an empty body fits. The block has
  // exactly this size, so a write past it would show under the address sanitizer.
  auto tiny = std::make_unique<std::uint8_t[]>(10);
  EXPECT_EQ(BoundedRecv(*connection_, tiny.get(), 10), PrefixedTcpConnection::kPrefixedFailed);
}

TEST_F(PrefixedTcpConnectionTest, BadArgumentsAndClosedConnectionGiveMinus2) {
  std::uint8_t byte = 0;
  EXPECT_EQ(connection_->Recv(nullptr, 10), PrefixedTcpConnection::kPrefixedBadCall);
  EXPECT_EQ(connection_->Recv(&byte, 0), PrefixedTcpConnection::kPrefixedBadCall);
  EXPECT_EQ(connection_->Send(nullptr, 1), PrefixedTcpConnection::kPrefixedBadCall);
  EXPECT_EQ(connection_->Send(&byte, 0), PrefixedTcpConnection::kPrefixedBadCall);
  connection_->Close();
  // After a close a new call counts as a bad call. A call that was already waiting when the close
  // came returns kPrefixedFailed instead, as the tests with a second thread show.
  EXPECT_EQ(connection_->Recv(&byte, 1), PrefixedTcpConnection::kPrefixedBadCall);
  EXPECT_EQ(connection_->Send(&byte, 1), PrefixedTcpConnection::kPrefixedBadCall);
}

TEST_F(PrefixedTcpConnectionTest, CloseFromAnotherThreadEndsAWaitingRecv) {
  // 14 bytes of header and 6 of the 50 body bytes, so Recv is left waiting for 44 more.
  ASSERT_TRUE(peer_.SendAll(Packet(50).data(), 20));  // a header and part of a body
  auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
  // The second function is there to end the call if it hangs, so that a failure does not block the
  // whole run. The buffer is declared first and so outlives the call that writes to it.
  AsyncCall recv([&] { return connection_->Recv(buffer.get(), kJobBuffer); },
                 [&] { connection_->Close(); });
  EXPECT_FALSE(recv.WaitDone(100));  // the peer is silent: still waiting for the body
  connection_->Close();
  ASSERT_TRUE(recv.WaitDone(kPeerWaitMs));
  EXPECT_EQ(recv.result(), PrefixedTcpConnection::kPrefixedFailed);
}

TEST(PrefixedTcpPeerCloseTest, TheEndOfTheStreamFailsTheRecvAndReleasesTheSocket) {
  // Wherever the stream ends, the packets before it come whole and the next Recv fails by
  // itself, without a local Close.
  struct Case {
    const char* name;
    std::size_t partial;  // bytes of a second packet sent before the close
  };
  // The second packet has 64 bytes: 9 stop inside its header, 14 are the header without any body,
  // and 40 leave 24 body bytes missing.
  const Case kCases[] = {
      {"between packets", 0},
      {"inside a header", 9},
      {"after a header", 14},
      {"inside a body", 40},
  };
  const auto whole = Packet(300, 1);
  const auto cut = Packet(50, 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::StreamListener listener;
    PrefixedTcpConnection connection("127.0.0.1", listener.port(), 0);
    ASSERT_TRUE(connection.Connect());
    test::PeerStream peer = listener.Accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer.SendAll(whole));
    if (c.partial > 0) {
      ASSERT_TRUE(peer.SendAll(cut.data(), c.partial));
    }
    peer.Close();
    auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
    // The bytes already sent are still delivered after the peer's close, so the whole packet must
    // come out before the failure.
    ASSERT_EQ(BoundedRecv(connection, buffer.get(), kJobBuffer), 314);
    EXPECT_EQ(std::memcmp(buffer.get(), whole.data(), whole.size()), 0);
    EXPECT_EQ(BoundedRecv(connection, buffer.get(), kJobBuffer),
              PrefixedTcpConnection::kPrefixedFailed);
    // Nothing here called Close: the failed Recv has closed the connection by itself.
    EXPECT_FALSE(connection.IsOpen());
  }
}

TEST_F(PrefixedTcpConnectionTest, SendDeliversEveryByte) {
  const auto data = PatternBytes(300000);
  std::vector<std::uint8_t> got(data.size());
  // Reads at the same time as the send, which could otherwise fill the socket buffers and stop.
  // The join below must come before got is compared, since this thread writes to it.
  std::thread reader([&] { peer_.ReadExactly(got.data(), got.size()); });
  EXPECT_EQ(connection_->Send(data.data(), static_cast<std::int32_t>(data.size())),
            static_cast<std::int32_t>(data.size()));
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(PrefixedTcpConnectionTest, PeerResetDuringSendGivesAnErrorWithoutSigpipe) {
  // 32 MiB, meant to be more than the socket buffers take, so that the send is still under way
  // when the peer resets.
  const auto data = PatternBytes(32 << 20);
  AsyncCall send(
      [&] { return connection_->Send(data.data(), static_cast<std::int32_t>(data.size())); },
      [&] { connection_->Close(); });
  EXPECT_FALSE(send.WaitDone(100));
  peer_.Reset();
  ASSERT_TRUE(send.WaitDone(kPeerWaitMs));
  // Getting a result at all matters here: by default, SIGPIPE from a write to a broken connection
  // would end the whole test process.
  EXPECT_EQ(send.result(), PrefixedTcpConnection::kPrefixedFailed);
}

TEST_F(PrefixedTcpConnectionTest, SendGivesUpWhenThePeerTakesNothing) {
  const auto data = PatternBytes(64 << 20);
  // The peer never reads and no other thread steps in, so Send has to end its wait by itself. The
  // bytes that did fit into the socket buffers are not reported: the result is a failure, not a
  // partial count.
  EXPECT_EQ(connection_->Send(data.data(), static_cast<std::int32_t>(data.size())),
            PrefixedTcpConnection::kPrefixedFailed);
}

TEST_F(PrefixedTcpConnectionTest, CloseFromAnotherThreadEndsABlockedSend) {
  const auto data = PatternBytes(32 << 20);
  AsyncCall send(
      [&] { return connection_->Send(data.data(), static_cast<std::int32_t>(data.size())); },
      [&] { connection_->Close(); });
  EXPECT_FALSE(send.WaitDone(100));
  // The peer stays connected and silent, so this close is the only thing that can wake the sender.
  connection_->Close();
  ASSERT_TRUE(send.WaitDone(kPeerWaitMs));
  EXPECT_EQ(send.result(), PrefixedTcpConnection::kPrefixedFailed);
}

TEST(PrefixedTcpConnectTest, PortWithoutListenerFails) {
  test::ClosedTcpPort closed;
  PrefixedTcpConnection connection("127.0.0.1", closed.port(), 0);
  EXPECT_FALSE(connection.Connect());
}

}  // namespace
}  // namespace kavrel
