// The request and audio messages, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "wire/ByteOrder.h"
#include "wire/ControlMessages.h"

namespace kavrel {
namespace {

using Message = std::vector<std::uint8_t>;

// The helper takes value last so that most tests can leave it out, while BuildMediaRequest wants
// it between length and tcpStream.
Message MediaRequest(const char* text, std::int32_t length, std::uint8_t tcpStream = 0,
                     std::int32_t version = 0, std::uint32_t value = 0) {
  Message out(RequestMessage::kSize, 0xCC);  // stale bytes must not survive
  RequestMessage::BuildMediaRequest(out.data(), text, length, value, tcpStream, version);
  return out;
}

// Takes the whole field and doesn't stop at a zero, so the fill behind a short text is compared as
// well.
std::string TextField(const Message& m) {
  return std::string(reinterpret_cast<const char*>(m.data() + RequestMessage::kTextOffset),
                     RequestMessage::kTextSize);
}

TEST(RequestMessageTest, FixedFieldsAndValue) {
  std::uint32_t before = platform::TickCount();
  // The four bytes of the value all differ, so a swapped or missing byte would be noticed.
  Message m = MediaRequest("abc", 3, 0, 0, 0xA1B2C3D4);
  std::uint32_t after = platform::TickCount();
  EXPECT_EQ(m[0], 0x00);
  EXPECT_EQ(m[1], 0x01);
  EXPECT_EQ(m[2], 0x04);
  EXPECT_EQ(m[3], 0x13);
  EXPECT_EQ(LoadU16(m.data() + 6), 40);
  EXPECT_EQ(LoadU32(m.data() + 28), 0xA1B2C3D4u);
  // The buffer was filled with 0xCC, so these zeros must have been written by the builder.
  for (std::size_t i = 32; i < 38; ++i) EXPECT_EQ(m[i], 0) << i;
  // The stamp is the low 16 bits of the tick count taken while building (it may wrap).
  std::uint16_t stamp = LoadU16(m.data() + 4);
  // Subtracting in 16 bits survives a wrap. With before 0x1FFFE and a stamp of 0x0001 taken at
  // 0x20001, the difference is 0x0001 - 0xFFFE = 3 in 16 bits, which is within after - before.
  EXPECT_LE(static_cast<std::uint16_t>(stamp - static_cast<std::uint16_t>(before)), after - before);
}

TEST(RequestMessageTest, MediaRequestTextIsCutTo20AndZeroFilled) {
  const std::string long25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  EXPECT_EQ(TextField(MediaRequest(long25.c_str(), 25)), long25.substr(0, 20));
  EXPECT_EQ(TextField(MediaRequest("xyz", 3)), std::string("xyz") + std::string(17, '\0'));
  // Any bytes, a zero among them, are copied as given.
  const char withZero[] = {'a', '\0', 'b', '\x01'};
  EXPECT_EQ(TextField(MediaRequest(withZero, 4)), std::string(withZero, 4) + std::string(16, '\0'));
  EXPECT_EQ(TextField(MediaRequest(nullptr, 10)), std::string(20, '\0'));
  // A negative length counts as no text, the same as a null pointer.
  EXPECT_EQ(TextField(MediaRequest("abc", -5)), std::string(20, '\0'));
  // The bytes behind the field are not touched by a long text.
  EXPECT_EQ(LoadU32(MediaRequest(long25.c_str(), 25, 0, 0, 7).data() + 28), 7u);
}

TEST(RequestMessageTest, MediaRequestTextIsReadNoFurtherThanItsLength) {
  // The heap block has exactly three bytes, so a read that looked for a terminating zero would
  // leave it.
  auto exact = std::make_unique<char[]>(3);
  std::memcpy(exact.get(), "abc", 3);  // no terminating zero
  EXPECT_EQ(TextField(MediaRequest(exact.get(), 3)), std::string("abc") + std::string(17, '\0'));
}

TEST(RequestMessageTest, StreamAndExtendedFlags) {
  struct Case {
    std::uint8_t tcpStream;
    std::int32_t version;
    std::uint8_t byte38, byte39;
  };
  // Byte 38 repeats tcpStream as given, even a 2. Byte 39 is 1 only if tcpStream is 1 and the
  // version is at least 259: 1/258 gives 0, 1/259 gives 1, and 2/259 gives 0.
  const Case kCases[] = {
      {0, 258, 0, 0}, {0, 259, 0, 0}, {1, 258, 1, 0}, {1, 259, 1, 1},
      {1, 300, 1, 1}, {1, 0, 1, 0},   {2, 259, 2, 0},
  };
  for (const auto& c : kCases) {
    Message m = MediaRequest("x", 1, c.tcpStream, c.version);
    // The cast makes the failure message print a number; a std::uint8_t would be written as a
    // character.
    EXPECT_EQ(m[38], c.byte38) << int(c.tcpStream) << "/" << c.version;
    EXPECT_EQ(m[39], c.byte39) << int(c.tcpStream) << "/" << c.version;
  }
}

TEST(RequestMessageTest, KeepAliveTextStopsAtItsZeroAndFlagsStayZero) {
  Message m(RequestMessage::kSize, 0xCC);
  // Unlike the media request, which copies a zero and goes on, the keep-alive ends its text at the
  // zero, so 'c' and 'd' must not appear in the field.
  const char withZero[] = {'a', 'b', '\0', 'c', 'd'};
  RequestMessage::BuildKeepAlive(m.data(), withZero, 9);
  EXPECT_EQ(TextField(m), std::string("ab") + std::string(18, '\0'));
  EXPECT_EQ(m[38], 0);
  EXPECT_EQ(m[39], 0);
  EXPECT_EQ(LoadU32(m.data() + 28), 9u);
  EXPECT_EQ(LoadU16(m.data() + 2), RequestMessage::kType);

  // A text without a zero within 20 bytes is cut there and never read further.
  auto exact = std::make_unique<char[]>(20);
  std::memset(exact.get(), 'Q', 20);
  RequestMessage::BuildKeepAlive(m.data(), exact.get(), 0);
  EXPECT_EQ(TextField(m), std::string(20, 'Q'));

  // The message still holds twenty 'Q' from the call before, so the zeros below show that a null
  // text clears the field.
  RequestMessage::BuildKeepAlive(m.data(), nullptr, 0);
  EXPECT_EQ(TextField(m), std::string(20, '\0'));
}

TEST(RequestMessageTest, KeptTextGivesTheSameKeepAlive) {
  const std::string text = "stream-0123456789-abcdef";  // longer than the field
  // One byte longer than the message field, so that a text of the full 20 bytes still has a
  // terminating zero.
  char field[RequestMessage::kTextSize + 1];
  std::memset(field, 'Z', sizeof field);
  EXPECT_EQ(RequestMessage::CopyKeepAliveText(field, text.c_str(),
                                              static_cast<std::uint32_t>(text.size())),
            20u);
  EXPECT_EQ(field[20], '\0');
  Message fromField(RequestMessage::kSize), fromText(RequestMessage::kSize);
  RequestMessage::BuildKeepAlive(fromField.data(), field, 5);
  RequestMessage::BuildKeepAlive(fromText.data(), text.c_str(), 5);
  // Only the text is compared: the two messages are built one after the other and may carry
  // different time stamps.
  EXPECT_EQ(TextField(fromField), TextField(fromText));
  EXPECT_EQ(RequestMessage::CopyKeepAliveText(field, "ab", 2), 2u);
  // The field held 20 characters from the first copy. The 19 zeros show that a shorter text clears
  // the rest and leaves nothing of the old one.
  EXPECT_EQ(std::string(field, sizeof field), std::string("ab") + std::string(19, '\0'));
}

// The kept text never holds more than the caller's length, and no byte at or past that length
// is read: each text sits at the very end of a heap block of exactly its given bytes, so a read
// further is caught by the address sanitizer.
TEST(RequestMessageTest, KeptTextStaysWithinTheLengthTheCallerGave) {
  struct Case {
    const char* name;
    std::string bytes;  // the caller's bytes; only the first min(length, size) exist
    std::uint32_t length;
    std::string kept;
  };
  const Case kCases[] = {
      {"length shorter than the text", "abcdefgh", 4, "abcd"},
      {"four bytes and no zero after them", "live", 4, "live"},
      {"zero before the length", std::string("ab\0cd", 5), 5, "ab"},
      {"length 0", "abc", 0, ""},
      {"length over 20", std::string(24, 'L'), 24, std::string(20, 'L')},
      {"length over the field, text shorter", std::string("short\0", 6), 1000, "short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The block must not promise more than exists. For "short" the length is 1000 but only 6 bytes
    // are there, so the copy has to stop at the zero in the sixth. For "abcdefgh" with length 4
    // the block has 4 bytes.
    const std::uint32_t available =
        std::min<std::uint32_t>(c.length, static_cast<std::uint32_t>(c.bytes.size()));
    auto block = std::make_unique<char[]>(available);
    std::memcpy(block.get(), c.bytes.data(), available);
    char field[RequestMessage::kTextSize + 1];
    std::memset(field, 'Z', sizeof field);
    EXPECT_EQ(RequestMessage::CopyKeepAliveText(field, block.get(), c.length), c.kept.size());
    // All 21 bytes are compared, so a 'Z' left anywhere behind the text would be found.
    EXPECT_EQ(std::string(field, sizeof field),
              c.kept + std::string(sizeof field - c.kept.size(), '\0'));
    Message m(RequestMessage::kSize, 0xCC);
    RequestMessage::BuildKeepAlive(m.data(), field, 1);
    EXPECT_EQ(TextField(m), c.kept + std::string(20 - c.kept.size(), '\0'));
  }
  // This field is left unset on purpose of the check below: its zeros can come only from the call,
  // which must clear it even for a null text.
  char field[RequestMessage::kTextSize + 1];
  EXPECT_EQ(RequestMessage::CopyKeepAliveText(field, nullptr, 8), 0u);
  EXPECT_EQ(std::string(field, sizeof field), std::string(sizeof field, '\0'));
}

TEST(AudioMessageTest, HeaderFieldsAndPayload) {
  std::vector<std::uint8_t> payload(1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> out(1500, 0xCC);
  std::int32_t size = AudioMessage::Build(out.data(), out.size(), payload.data(), payload.size(), 1,
                                          0x42, 16000, 0x0110, 0xABCD);
  // The 16 header bytes plus the 1024 of payload. The same total is stored at offset 6.
  ASSERT_EQ(size, 1040);
  EXPECT_EQ(LoadU16(out.data()), 0x0100);
  EXPECT_EQ(out[2], 0x06);
  EXPECT_EQ(out[3], 0x15);
  EXPECT_EQ(LoadU16(out.data() + 4), 1);
  EXPECT_EQ(LoadU16(out.data() + 6), 1040);
  EXPECT_EQ(out[8], 0x42);
  EXPECT_EQ(LoadU32(out.data() + 9), 8000u);  // unaligned, halved
  // Only the low byte of each of the last two arguments is stored: 0x0110 becomes 0x10 and 0xABCD
  // becomes 0xCD.
  EXPECT_EQ(out[13], 0x10);
  EXPECT_EQ(out[14], 0xCD);
  EXPECT_EQ(out[15], 0);
  EXPECT_EQ(std::memcmp(out.data() + 16, payload.data(), payload.size()), 0);
}

TEST(AudioMessageTest, RateIsHalvedDownwards) {
  std::uint8_t out[16];
  // A null payload is accepted as long as its size is 0, and an output of exactly the 16 header
  // bytes is enough. The rate 11025 halves to 5512.5 and is stored as 5512.
  ASSERT_EQ(AudioMessage::Build(out, sizeof out, nullptr, 0, 0, 0, 11025, 0, 0), 16);
  EXPECT_EQ(LoadU32(out + 9), 5512u);
  EXPECT_EQ(LoadU16(out + 6), 16);
}

TEST(AudioMessageTest, SequenceShowsFifteenBitsOfTheCounter) {
  // The session's counter starts at 1 and grows by one per message, wrapping at 16 bits.
  std::uint16_t counter = 1;
  std::uint8_t out[16];
  std::vector<std::uint16_t> seen;
  // Runs one message past the 16-bit wrap, so both the dropped top bit and the wrap of the counter
  // itself are seen.
  for (int message = 1; message <= 65537; ++message) {
    ASSERT_EQ(AudioMessage::Build(out, sizeof out, nullptr, 0, counter, 0, 0, 0, 0), 16);
    if (message == 1 || message == 32767 || message == 32768 || message == 65536 ||
        message == 65537) {
      seen.push_back(LoadU16(out + 4));
    }
    ++counter;
  }
  // Message 32768 has counter 0x8000, whose low 15 bits are 0. At message 65536 the counter itself
  // has wrapped to 0, and the next message shows 1 again.
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{1, 32767, 0, 0, 1}));
}

TEST(AudioMessageTest, RefusesWhatDoesNotFit) {
  std::vector<std::uint8_t> payload(1384);
  std::vector<std::uint8_t> out(1500);
  // With the header this makes 1400 bytes, refused although the output has room for 1500. One byte
  // less, 1399 in all, is accepted, so the message size has a limit of its own.
  EXPECT_EQ(AudioMessage::Build(out.data(), out.size(), payload.data(), 1384, 1, 0, 0, 0, 0), -1);
  EXPECT_EQ(AudioMessage::Build(out.data(), out.size(), payload.data(), 1383, 1, 0, 0, 0, 0), 1399);
  // Here the output is the limit: 16 + 85 is 101 bytes for a room of 100.
  EXPECT_EQ(AudioMessage::Build(out.data(), 100, payload.data(), 85, 1, 0, 0, 0, 0), -1);
  // A null payload is refused once its size is not 0.
  EXPECT_EQ(AudioMessage::Build(out.data(), out.size(), nullptr, 4, 1, 0, 0, 0, 0), -1);
  EXPECT_EQ(AudioMessage::Build(nullptr, 100, payload.data(), 4, 1, 0, 0, 0, 0), -1);
}

}  // namespace
}  // namespace kavrel
