// The UDP connection against real sockets on 127.0.0.1 (and 127.0.0.2 as a foreign host).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "support/AsyncCall.h"
#include "support/SocketPeers.h"
#include "support/Wine.h"
#include "transport/UdpConnection.h"

namespace kavrel {
namespace {

using test::AsyncCall;
using test::kPeerWaitMs;
using test::PatternBytes;

// Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short by the
// buffer.
constexpr std::int32_t kJobBuffer = 65536;

// Calls Recv until it returns something other than 0, for at most kPeerWaitMs.
std::int32_t RecvSomething(UdpConnection& connection, std::uint8_t* buffer) {
  std::uint32_t start = platform::TickCount();
  // A 0 can mean that nothing has arrived yet or that a foreign datagram was dropped, so both are
  // simply retried. The loop polls without sleeping.
  while (platform::TickCount() - start < static_cast<std::uint32_t>(kPeerWaitMs)) {
    std::int32_t result = connection.Recv(buffer, kJobBuffer);
    // Negative codes are returned at once too, so an error shows up in the caller's check and not
    // as a timeout.
    if (result != 0) return result;
  }
  return 0;
}

// Each test gets a connected UdpConnection whose remote end is server_. Other peers reach it by
// sending to localPort_. Members are destroyed in reverse order, so the connection goes before the
// server's socket.
class UdpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    connection_ = std::make_unique<UdpConnection>("127.0.0.1", server_.port(), 0);
    ASSERT_TRUE(connection_->Connect());
    // The connection was given local port 0, which leaves the choice to the system, so the real
    // port can be asked for only after Connect.
    localPort_ = connection_->BoundPort();
    ASSERT_NE(localPort_, 0);
  }

  test::DatagramPeer server_;
  std::unique_ptr<UdpConnection> connection_;
  std::uint16_t localPort_ = 0;
};

TEST_F(UdpConnectionTest, NothingWaitingGivesZero) {
  auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
  EXPECT_EQ(connection_->Recv(buffer.get(), kJobBuffer), 0);
}

TEST_F(UdpConnectionTest, BadBufferGivesMinusOne) {
  std::uint8_t byte = 0;
  EXPECT_EQ(connection_->Recv(nullptr, kJobBuffer), UdpConnection::kDatagramBadCall);
  EXPECT_EQ(connection_->Recv(&byte, 0), UdpConnection::kDatagramBadCall);
  EXPECT_EQ(connection_->Recv(&byte, -5), UdpConnection::kDatagramBadCall);
  // Send differs from Recv here: bad arguments give 0 bytes sent, not kDatagramBadCall.
  EXPECT_EQ(connection_->Send(nullptr, 5), 0);
  EXPECT_EQ(connection_->Send(&byte, -5), 0);
}

TEST_F(UdpConnectionTest, DatagramFromAnotherHostIsDroppedAndAnotherPortIsAccepted) {
  if (test::UnderWine()) GTEST_SKIP() << "Wine reports a datagram from 127.0.0.2 as from 127.0.0.1";
  test::DatagramPeer foreign("127.0.0.2");
  if (!foreign.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  // Same address as the server but another port: the sender is judged by its address alone, so
  // this datagram must get through.
  test::DatagramPeer serverOtherPort("127.0.0.1");
  ASSERT_NE(serverOtherPort.port(), server_.port());
  // The two lengths differ, so the 60 expected below already tells which datagram came back.
  const auto fromForeign = PatternBytes(40, 1);
  const auto fromServer = PatternBytes(60, 2);
  ASSERT_TRUE(foreign.SendTo(localPort_, fromForeign));
  ASSERT_TRUE(serverOtherPort.SendTo(localPort_, fromServer));
  auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
  // The foreign datagram, queued first, is consumed and reported as nothing.
  ASSERT_EQ(RecvSomething(*connection_, buffer.get()), 60);
  EXPECT_EQ(std::memcmp(buffer.get(), fromServer.data(), fromServer.size()), 0);
  // Nothing may be left over: the foreign datagram must not turn up late, nor the accepted one
  // twice.
  EXPECT_EQ(connection_->Recv(buffer.get(), kJobBuffer), 0);
}

// A batch keeps the server's datagrams, in order, at the front; the slots of foreign ones
// trade places with them, so every buffer given is still in exactly one slot.
TEST_F(UdpConnectionTest, ABatchKeepsTheServersDatagramsInOrderAndEveryBuffer) {
  if (test::UnderWine()) GTEST_SKIP() << "Wine reports a datagram from 127.0.0.2 as from 127.0.0.1";
  test::DatagramPeer foreign("127.0.0.2");
  if (!foreign.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  test::DatagramPeer server("127.0.0.1");
  const std::vector<std::uint8_t> sent[] = {PatternBytes(40, 1), PatternBytes(60, 2),
                                            PatternBytes(41, 3), PatternBytes(70, 4),
                                            PatternBytes(80, 5)};
  // Datagrams 1, 3 and 4 are the ones to keep, with 60, 70 and 80 bytes. Foreign ones stand before
  // and between them, so slots must really trade places.
  const bool fromServer[] = {false, true, false, true, true};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((fromServer[i] ? server : foreign).SendTo(localPort_, sent[i]));
  }
  // Four slots for five datagrams, so one call can't take them all. If the first call takes four,
  // it keeps datagrams 1 and 3, and datagram 4 comes with a later call.
  constexpr std::int32_t kSlots = 4;
  std::vector<std::vector<std::uint8_t>> buffers(kSlots, std::vector<std::uint8_t>(1646));
  std::vector<std::vector<std::uint8_t>> got;
  std::uint32_t start = platform::TickCount();
  while (got.size() < 3 &&
         platform::TickCount() - start < static_cast<std::uint32_t>(kPeerWaitMs)) {
    platform::DatagramSlot slots[kSlots];
    // The slots are set up afresh for each call, since the previous one may have left the buffers
    // in a different order.
    for (int i = 0; i < kSlots; ++i) slots[i] = {buffers[i].data(), 1646, 0, {}};
    const std::int32_t n = connection_->RecvDatagrams(slots, kSlots);
    ASSERT_GE(n, 0);
    // All four slots are checked, not just the first n. A buffer lost or doubled by a swap would
    // show as a count of 0 or 2.
    std::vector<void*> seen;
    for (int i = 0; i < kSlots; ++i) seen.push_back(slots[i].buffer);
    for (int i = 0; i < kSlots; ++i) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), buffers[i].data()), 1) << "buffer " << i;
    }
    for (std::int32_t i = 0; i < n; ++i) {
      // The bytes are read through the slot and not through buffers[i], because a swap may have
      // put another buffer there. They are copied out now, as the next round reuses the buffers.
      const auto* bytes = static_cast<const std::uint8_t*>(slots[i].buffer);
      got.emplace_back(bytes, bytes + slots[i].length);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], sent[1]);
  EXPECT_EQ(got[1], sent[3]);
  EXPECT_EQ(got[2], sent[4]);
}

TEST_F(UdpConnectionTest, ForeignDatagramAloneGivesZero) {
  if (test::UnderWine()) GTEST_SKIP() << "Wine reports a datagram from 127.0.0.2 as from 127.0.0.1";
  test::DatagramPeer foreign("127.0.0.2");
  if (!foreign.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  ASSERT_TRUE(foreign.SendTo(localPort_, PatternBytes(40)));
  auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
  std::uint32_t start = platform::TickCount();
  // The datagram may arrive at any moment in these 200 ms, so Recv is asked repeatedly and each
  // answer must be 0, including the one that drops it.
  while (platform::TickCount() - start < 200) {
    ASSERT_EQ(connection_->Recv(buffer.get(), kJobBuffer), 0);
  }
}

TEST_F(UdpConnectionTest, SendGoesToTheServer) {
  const auto message = PatternBytes(40);
  EXPECT_EQ(connection_->Send(message.data(), 40), 40);
  // The array has more room than the 40 bytes sent, so extra bytes in the datagram would show in
  // the length.
  std::uint8_t got[100];
  ASSERT_EQ(server_.ReceiveWithin(got, sizeof got), 40);
  EXPECT_EQ(std::memcmp(got, message.data(), 40), 0);
}

TEST_F(UdpConnectionTest, AfterCloseEverythingFindsNothing) {
  std::uint8_t byte = 1;
  connection_->Close();
  // A closed connection looks like an idle one: a valid buffer gives 0, not kDatagramBadCall.
  EXPECT_EQ(connection_->Recv(&byte, 1), 0);
  EXPECT_EQ(connection_->Send(&byte, 1), 0);
  EXPECT_EQ(connection_->Close(), 0);
}

TEST_F(UdpConnectionTest, CloseFromAnotherThreadEndsARecvLoop) {
  auto buffer = std::make_unique<std::uint8_t[]>(kJobBuffer);
  std::atomic<bool> stop{false};
  // The receive job's datagram loop: Recv until told to stop; count the non-zero answers.
  AsyncCall loop(
      [&] {
        // Counts data and errors alike, so the final 0 shows that Recv reported neither before,
        // during nor after the Close.
        std::int32_t nonZero = 0;
        while (!stop.load()) {
          if (connection_->Recv(buffer.get(), kJobBuffer) != 0) ++nonZero;
        }
        return nonZero;
      },
      [&] { stop.store(true); });
  EXPECT_FALSE(loop.WaitDone(50));
  connection_->Close();
  EXPECT_FALSE(connection_->IsOpen());
  // Recv goes on giving 0 after the Close, so the loop ends only through this flag.
  stop.store(true);
  ASSERT_TRUE(loop.WaitDone(kPeerWaitMs));
  EXPECT_EQ(loop.result(), 0);
}

TEST(UdpConnectionBindTest, LocalPortInUseFailsConnect) {
  UdpConnection first("127.0.0.1", 9, 0);
  ASSERT_TRUE(first.Connect());
  // The clash is on the third argument, the local port, which first still holds. The remote port 9
  // is the same for both and plays no part in it.
  UdpConnection second("127.0.0.1", 9, first.BoundPort());
  EXPECT_FALSE(second.Connect());
}

TEST(ConnectionAddressTest, FifteenCharactersAreKeptWhole) {
  struct Case {
    const char* given;
    const char* kept;
  };
  // The longest dotted IPv4 address has 15 characters. In the third case 19 are given and the last
  // four are dropped.
  const Case kCases[] = {
      {"123.123.123.123", "123.123.123.123"},
      {"127.0.0.1", "127.0.0.1"},
      {"123.123.123.1234567", "123.123.123.123"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    UdpConnection connection(c.given, 1, 2);
    EXPECT_STREQ(connection.address(), c.kept) << c.given;
    EXPECT_EQ(connection.remotePort(), 1);
    EXPECT_EQ(connection.localPort(), 2);
  }
  // A null address is kept as an empty string, so address() can still be read as text.
  UdpConnection none(nullptr, 0, 0);
  EXPECT_STREQ(none.address(), "");
}

}  // namespace
}  // namespace kavrel
