// Talk-back audio of a whole session: what the local media server receives over each transport,
// and the message numbers over a TCP peer of the test's own (many messages, several threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kavrel/Kavrel.h"
#include "support/LoopbackPeers.h"
#include "support/NssServer.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::NssServer;

#ifdef KAVREL_NSS_SERVER
const char* const kServer = KAVREL_NSS_SERVER;
#else
const char* const kServer = nullptr;
#endif

// Bytes ahead of the payload in an audio message. A message without payload is exactly this long,
// so the numbering tests can step through the stream 16 bytes at a time.
constexpr std::size_t kAudioHeader = 16;

// The name goes to the server's --transport option and into the test's name; the other two are
// passed to InitNetwork. "rp" differs from "udp" only in the mode, "tcp" only in tcpStream.
struct Transport {
  const char* name;
  std::uint8_t tcpStream;
  std::uint32_t mode;
};

const Transport kTransports[] = {{"udp", 0, 0}, {"rp", 0, 3}, {"tcp", 1, 0}};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// Lays the samples out low byte first: 0x1122 becomes 0x22, 0x11, the order the "six bytes" block
// relies on.
std::vector<std::uint8_t> Samples(const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t k = 0; k < samples.size(); ++k) StoreU16(bytes.data() + 2 * k, samples[k]);
  return bytes;
}

// One block handed to SendAudioData and the message the server must see for it.
struct Block {
  std::string name;
  std::vector<std::uint8_t> data;
  bool null = false;  // pass a null pointer with data.size() as the length
  std::uint8_t tag = 0;
  std::uint16_t rate = 0, infoA = 0, infoB = 0;
  // Expected return value of SendAudioData. Only blocks with 0 here are looked for at the server,
  // so the fields below do not matter for a refused one.
  std::int32_t result = 0;
  // When sent:
  std::vector<std::uint8_t> payload;
  // Half of rate, the remainder dropped: 11025 gives 5512.
  std::uint32_t sentRate = 0;
  // The low bytes of infoA and infoB: 0x0110 is sent as 0x10.
  std::uint8_t sentA = 0, sentB = 0;
};

// The order matters: the refused blocks stand before the last accepted one, so that one has to
// arrive as number 5, right after the four accepted at the start.
std::vector<Block> Blocks() {
  std::vector<Block> blocks;
  // Every second sample is kept, starting with the first, so 1, 2, 3, 4 leaves 1, 3 and the rate
  // halves from 16000 to 8000.
  blocks.push_back({"four samples", Samples({1, 2, 3, 4}), false, 0x21, 16000, 0x0110, 0x0207, 0,
                    Samples({1, 3}), 8000, 0x10, 0x07});
  std::vector<std::uint16_t> full(1024), kept;
  for (std::uint16_t k = 0; k < 1024; ++k) {
    // The largest value is 1023 * 37 + 5 = 37856, which fits in 16 bits, so no two samples are
    // equal and keeping a wrong one shows up.
    full[k] = static_cast<std::uint16_t>(k * 37 + 5);
    if (k % 2 == 0) kept.push_back(full[k]);
  }
  // The longest block accepted here; one byte more is refused below. Its 1024 samples shrink to
  // 512, making a message of 16 + 1024 = 1040 bytes.
  blocks.push_back({"2048 bytes", Samples(full), false, 1, 11025, 0xFFFF, 0, 0, Samples(kept), 5512,
                    0xFF, 0x00});
  // Both bytes of s0, the low byte of s2.
  blocks.push_back({"six bytes",
                    Samples({0x1122, 0x3344, 0x5566}),
                    false,
                    2,
                    8000,
                    3,
                    4,
                    0,
                    {0x22, 0x11, 0x66},
                    4000,
                    3,
                    4});
  // A null pointer is accepted when the length is 0. The block still goes out as a bare header and
  // uses up number 4; its rate of 1 halves to 0.
  blocks.push_back({"empty", {}, true, 3, 1, 5, 6, 0, {}, 0, 5, 6});
  // Refused, sending nothing and using no number.
  blocks.push_back(
      {"2049 bytes", std::vector<std::uint8_t>(2049, 9), false, 4, 8000, 0, 0, -1, {}, 0, 0, 0});
  blocks.push_back(
      {"null with length 4", std::vector<std::uint8_t>(4), true, 4, 8000, 0, 0, -1, {}, 0, 0, 0});
  // Two bytes in means one byte out, so a single sample is cut to its first byte, 0xAB.
  blocks.push_back({"after the refusals",
                    {0xAB, 0xCD},
                    false,
                    5,
                    44100,
                    0x1234,
                    0x5678,
                    0,
                    {0xAB},
                    22050,
                    0x34,
                    0x78});
  return blocks;
}

std::int32_t Send(Kavrel& session, const Block& b) {
  return session.SendAudioData(b.null ? nullptr : b.data.data(),
                               static_cast<std::uint32_t>(b.data.size()), b.tag, b.rate, b.infoA,
                               b.infoB);
}

::testing::AssertionResult IsAudioMessage(const std::vector<std::uint8_t>& m, const Block& b,
                                          std::uint16_t sequence) {
  // Builds the whole expected message and compares it in one go, so a stray value in any byte is
  // caught. The size is checked first because the comparison below needs equal lengths.
  const std::size_t size = kAudioHeader + b.payload.size();
  if (m.size() != size) return ::testing::AssertionFailure() << "size " << m.size();
  // The zero fill is part of the check: nothing below writes byte 15, so it must arrive as 0.
  std::vector<std::uint8_t> expected(size, 0);
  StoreU16(expected.data(), 0x0100);
  StoreU16(expected.data() + 2, 0x1506);
  StoreU16(expected.data() + 4, sequence);
  // The length field counts the header too: 20 for the four-sample block.
  StoreU16(expected.data() + 6, static_cast<std::uint16_t>(size));
  expected[8] = b.tag;
  StoreU32(expected.data() + 9, b.sentRate);
  expected[13] = b.sentA;
  expected[14] = b.sentB;
  std::copy(b.payload.begin(), b.payload.end(), expected.begin() + kAudioHeader);
  if (m != expected) {
    // The sizes are equal and the contents differ, so a differing position exists and both
    // iterators can be dereferenced.
    auto diff = std::mismatch(m.begin(), m.end(), expected.begin());
    return ::testing::AssertionFailure() << "byte " << (diff.first - m.begin()) << " is "
                                         << int{*diff.first} << ", not " << int{*diff.second};
  }
  return ::testing::AssertionSuccess();
}

class TalkbackE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the body can use kServer without a null
    // check.
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
};

TEST_P(TalkbackE2E, ServerReceivesEachBlockDecimatedAndNumbered) {
  const Transport& t = GetParam();
  NssServer server(kServer, {"--transport", t.name, "--never-answer", "--linger-ms", "-1"});
  ASSERT_TRUE(server.Start()) << server.error();
  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  ASSERT_TRUE(session.InitNetwork("127.0.0.1", server.port(), 0, t.tcpStream, t.mode, 0));
  ASSERT_TRUE(session.RemoteMediaRequery("talk", 4, 1));
  ASSERT_TRUE(session.Start());

  const std::vector<Block> blocks = Blocks();
  std::vector<const Block*> sent;
  for (const Block& b : blocks) {
    EXPECT_EQ(Send(session, b), b.result) << b.name;
    if (b.result == 0) sent.push_back(&b);
  }
  // The messages arrive in order, numbered from 1: had a refused block sent anything, it would
  // stand in the place of the last one.
  for (std::size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(sent[k]->name);
    // k counts audio messages from 0 while their numbers start at 1, hence k + 1 in the comparison
    // below.
    const auto message = server.WaitForMessage("audio", 10s, k);
    ASSERT_TRUE(message.has_value()) << server.Stderr();
    EXPECT_EQ(message->Number("length"),
              static_cast<std::int64_t>(kAudioHeader + sent[k]->payload.size()));
    EXPECT_TRUE(IsAudioMessage(message->bytes(), *sent[k], static_cast<std::uint16_t>(k + 1)));
  }
  session.Stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, TalkbackE2E, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

// A session connected to a TCP peer of the test's own, which reads every message.
class TalkbackNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.InitModel(false, 0, 0));
    ASSERT_TRUE(session_.InitNetwork("127.0.0.1", peer_.port(), 0, 1, 0, 0));
    // InitNetwork alone gives the peer a connection to accept; these tests send audio without ever
    // calling Start.
    ASSERT_TRUE(peer_.AcceptOne());
  }
  // Reads n messages of 16 bytes on a thread of its own while the test sends them.
  void ReadInBackground(std::size_t n) {
    // Sized before the thread starts, since the thread writes straight into this storage. It must
    // not be touched again until Numbers has joined the reader.
    received_.assign(n * kAudioHeader, 0);
    reader_ = std::thread([this] {
      readOk_ = test::ReadExactly(peer_.peer(), received_.data(),
                                  static_cast<std::int32_t>(received_.size()), 60000);
    });
  }
  // The numbers of the messages read, in order; fails on a message that is not a whole empty
  // audio message (two sends interleaved, say).
  std::vector<std::uint16_t> Numbers() {
    // The join comes before any look at received_, and it leaves TearDown nothing to do.
    reader_.join();
    EXPECT_TRUE(readOk_.load());
    std::vector<std::uint16_t> numbers;
    for (std::size_t at = 0; at < received_.size(); at += kAudioHeader) {
      const std::uint8_t* m = received_.data() + at;
      if (LoadU16(m) != 0x0100 || LoadU16(m + 2) != 0x1506 || LoadU16(m + 6) != kAudioHeader) {
        ADD_FAILURE() << "message " << at / kAudioHeader << " is malformed";
        // Stopping here returns fewer numbers than messages, so the callers' size check fails as
        // well.
        break;
      }
      numbers.push_back(LoadU16(m + 4));
    }
    return numbers;
  }
  void TearDown() override {
    // True only when a test ended before Numbers, for example on a failed ASSERT in the send loop.
    // The peer is closed first so that a blocked read does not hold up the join; a thread
    // destroyed while joinable would end the program.
    if (reader_.joinable()) {
      peer_.ClosePeer();
      reader_.join();
    }
  }

  test::TcpListener peer_;
  Kavrel session_;
  std::vector<std::uint8_t> received_;
  std::atomic<bool> readOk_{false};
  std::thread reader_;
};

TEST_F(TalkbackNumbers, NumbersRunFromOneAndShowFifteenBits) {
  // One more than 2^15, just enough to see the number go from 32767 to 0 and on to 1.
  constexpr std::size_t kMessages = 32769;
  ReadInBackground(kMessages);
  for (std::size_t k = 0; k < kMessages; ++k) {
    ASSERT_EQ(session_.SendAudioData(nullptr, 0, 0, 8000, 0, 0), 0) << "message " << k;
  }
  const std::vector<std::uint16_t> numbers = Numbers();
  ASSERT_EQ(numbers.size(), kMessages);
  EXPECT_EQ(numbers[0], 1u) << "the first";
  EXPECT_EQ(numbers[32766], 32767u) << "the 32767th";
  EXPECT_EQ(numbers[32767], 0u) << "the 32768th";
  EXPECT_EQ(numbers[32768], 1u) << "the 32769th";
  for (std::size_t k = 0; k < kMessages; ++k) {
    // For k = 32767, 32768 & 0x7FFF is 0: the number wraps to 0, although the very first one was
    // 1.
    ASSERT_EQ(numbers[k], (k + 1) & 0x7FFF) << "message " << k;
  }
}

TEST_F(TalkbackNumbers, TwoThreadsSendingAtOnceNeverShareANumber) {
  // Two threads make 32000 messages, below the wrap at 32768, so every number must be unique.
  constexpr std::size_t kPerThread = 16000;
  ReadInBackground(2 * kPerThread);
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  auto sender = [&] {
    // Each thread waits until the other has arrived, so that the two send loops overlap.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (std::size_t k = 0; k < kPerThread; ++k) {
      if (session_.SendAudioData(nullptr, 0, 0, 8000, 0, 0) != 0) failures.fetch_add(1);
    }
  };
  std::thread a(sender), b(sender);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::uint16_t> numbers = Numbers();
  ASSERT_EQ(numbers.size(), 2 * kPerThread);
  // Indexed by the number itself, so slot 0 stays unused. The range checks below also keep the
  // index inside the vector.
  std::vector<int> seen(2 * kPerThread + 1, 0);
  for (const std::uint16_t n : numbers) {
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, 2 * kPerThread);
    // With 32000 numbers between 1 and 32000 and none seen twice, none is missing either. The
    // order of arrival is not checked.
    ASSERT_EQ(++seen[n], 1) << "number " << n << " sent twice";
  }
}

}  // namespace
}  // namespace kavrel
