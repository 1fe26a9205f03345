// kavrel-cli end to end: bad arguments exit 2, a port nobody serves is reported and exits 1,
// and against the local media server every transport receives the whole stream, records it
// soundly and sends talk-back audio.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Socket.h"
#include "support/TempDir.h"
#include "support/ToolProcess.h"

#if defined(KAVREL_NSS_SERVER) && __has_include("support/NssServer.h")
#include "support/NssServer.h"
#define KAVREL_HAVE_NSS_SERVER 1
#endif

namespace kavrel::test {
namespace {

#ifdef KAVREL_CLI
const char* const kCli = KAVREL_CLI;
#else
const char* const kCli = nullptr;
#endif
#ifdef KAVREL_AVO_TOOL
const char* const kAvoTool = KAVREL_AVO_TOOL;
#else
const char* const kAvoTool = nullptr;
#endif

// A loopback socket of the given type on a port the system picked; the port stays taken (and
// unanswered) while the object lives, or is given back with Release.
class LoopbackPort {
 public:
  explicit LoopbackPort(platform::SocketType type) : socket_(platform::OpenSocket(type)) {
    platform::Ipv4Endpoint local;
    platform::ParseIpv4("127.0.0.1", &local.address);
    if (socket_ != platform::kNoSocket && platform::Bind(socket_, local) &&
        platform::LocalEndpoint(socket_, &local)) {
      port_ = local.port;
    }
  }
  ~LoopbackPort() { Release(); }
  void Release() {
    if (socket_ != platform::kNoSocket) platform::CloseSocket(socket_);
    socket_ = platform::kNoSocket;
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  platform::SocketHandle socket_;
  int port_ = 0;
};

class KavrelCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kCli == nullptr) GTEST_SKIP() << "kavrel-cli not built";
  }
  TempDir dir_;
};

TEST_F(KavrelCliTest, BadArgumentsExitTwoWithOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"dance"},
      {"play"},
      {"play", "--transport", "udp"},
      {"play", "--server", "127.0.0.1:5000"},
      {"play", "--server", "localhost:5000", "--transport", "udp"},
      {"play", "--server", "127.0.0.1", "--transport", "udp"},
      {"play", "--server", "127.0.0.1:0", "--transport", "udp"},
      {"play", "--server", "127.0.0.1:70000", "--transport", "udp"},
      {"play", "--server", "300.0.0.1:5000", "--transport", "udp"},
      {"play", "--server", "127.0.0.1:5000", "--transport", "sctp"},
      {"play", "--server", "127.0.0.1:5000", "--transport", "udp", "--seconds", "1", "--frames",
       "2"},
      {"play", "--server", "127.0.0.1:5000", "--transport", "udp", "--frames", "-3"},
      {"play", "--server", "127.0.0.1:5000", "--transport", "udp", "--local-port", "99999"},
      {"talk", "--server", "127.0.0.1:5000", "--transport", "udp"},
      {"talk", "--server", "127.0.0.1:5000", "--transport", "udp", "--wav", "/no/such.wav"},
  };
  for (const auto& args : cases) {
    ToolResult r = RunTool(kCli, args);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args) << r.out << r.err;
    EXPECT_EQ(r.err.find("kavrel-cli: error: "), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST_F(KavrelCliTest, HelpOfEachSubcommandIsComplete) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"play",
       {"--server", "--transport", "--local-port", "--request", "--value", "--protocol", "--player",
        "--record", "--seconds", "--frames", "--idle"}},
      {"talk", {"--server", "--transport", "--wav", "--audio-tag"}},
  };
  for (const auto& [command, options] : cases) {
    ToolResult r = RunTool(kCli, {command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& option : options) {
      EXPECT_NE(r.out.find(option), std::string::npos) << command << " " << option << "\n" << r.out;
    }
  }
}

TEST_F(KavrelCliTest, PortNobodyServesIsReported) {
  for (const char* transport : {"tcp", "rp"}) {
    SCOPED_TRACE(transport);
    LoopbackPort port(platform::SocketType::kTcp);
    ASSERT_NE(port.port(), 0);
    port.Release();  // nothing listens there now
    ToolResult r = RunTool(
        kCli, {"play", "--server", port.server(), "--transport", transport, "--seconds", "2"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Start failed: could not connect"), std::string::npos) << r.err;
  }
  // UDP has no connection to refuse: a port that never answers gives nothing.
  LoopbackPort silent(platform::SocketType::kUdp);
  ASSERT_NE(silent.port(), 0);
  ToolResult r =
      RunTool(kCli, {"play", "--server", silent.server(), "--transport", "udp", "--seconds", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("nothing was received"), std::string::npos) << r.err;
}

#ifdef KAVREL_HAVE_NSS_SERVER

constexpr int kFrames = 40;

// Waits for the server's done line, then for its exit.
void FinishServer(NssServer& server) {
  server.Terminate();
  server.WaitForExit(std::chrono::seconds(20));
}

TEST_F(KavrelCliTest, EveryTransportReceivesTheWholeStreamAndRecordsIt) {
  for (const char* transport : {"udp", "rp", "tcp"}) {
    for (bool player : {false, true}) {
      SCOPED_TRACE(std::string(transport) + (player ? " to the player" : " to the callback"));
      NssServer server(KAVREL_NSS_SERVER, {"--transport", transport, "--frames",
                                           std::to_string(kFrames), "--fps", "100"});
      ASSERT_TRUE(server.Start()) << server.error();
      const std::string record = dir_.File(std::string(transport) + (player ? "-p" : "") + ".avo");
      std::vector<std::string> args = {"play",
                                       "--server",
                                       "127.0.0.1:" + std::to_string(server.port()),
                                       "--transport",
                                       transport,
                                       "--frames",
                                       std::to_string(kFrames),
                                       "--record",
                                       record};
      if (player) args.push_back("--player");
      ToolResult r = RunTool(kCli, args);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("frames     " + std::to_string(kFrames) + " "), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("record     " + record), std::string::npos) << r.out;
      FinishServer(server);
      if (kAvoTool != nullptr) {
        ToolResult check = RunTool(kAvoTool, {"check", record});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
      }
    }
  }
}

// --json: standard output is one JSON object, the summary with every counter of the stream, and
// the counters add up; the status lines (on standard error then) show loss and drops.
TEST_F(KavrelCliTest, JsonSummaryCarriesCountersThatAddUp) {
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    std::vector<std::string> serverArgs = {"--transport", transport, "--frames",
                                           "150",         "--fps",   "100"};
    if (std::string(transport) == "udp") {
      serverArgs.insert(serverArgs.end(), {"--loss", "0.05", "--duplicate", "0.05"});
    }
    NssServer server(KAVREL_NSS_SERVER, serverArgs);
    ASSERT_TRUE(server.Start()) << server.error();
    ToolResult r = RunTool(kCli, {"play", "--server", "127.0.0.1:" + std::to_string(server.port()),
                                  "--transport", transport, "--idle", "1", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["transport"], transport);
    const nlohmann::json& s = j["stats"];
    ASSERT_TRUE(s.is_object()) << r.out;
    const auto n = [&](const char* key) { return s.at(key).get<std::uint64_t>(); };
    EXPECT_EQ(n("receiveState"), 5u);
    EXPECT_EQ(s["receiveStateName"], "stopped");
    EXPECT_EQ(n("framesDelivered"), j["frames"].get<std::uint64_t>());
    EXPECT_EQ(n("framesStarted"),
              n("framesHandedOff") + n("framesEvicted") + n("framesWithHole") + n("framesPending"));
    EXPECT_EQ(n("packetsReceived"), n("packetsAssembled") + n("droppedTooShort") +
                                        n("droppedShorter") + n("droppedLonger") +
                                        n("droppedOtherHost") + n("droppedNoBuffer") +
                                        n("droppedTooLarge") + n("droppedFrameTooLarge") +
                                        n("droppedIndexOutside") + n("droppedDuplicate"));
    if (std::string(transport) == "udp") {
      EXPECT_GT(n("droppedDuplicate"), 0u);
      EXPECT_LT(n("framesDelivered"), 150u);
    } else {
      EXPECT_EQ(n("framesDelivered"), 150u);
      EXPECT_GT(n("tcpReads"), 0u);
    }
    EXPECT_NE(r.err.find(" lost "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" dropped "), std::string::npos) << r.err;
    FinishServer(server);
  }
}

// The plain summary names every group of counters.
TEST_F(KavrelCliTest, SummaryShowsTheCounters) {
  NssServer server(KAVREL_NSS_SERVER, {"--transport", "rp", "--frames", "20", "--fps", "100"});
  ASSERT_TRUE(server.Start()) << server.error();
  ToolResult r = RunTool(kCli, {"play", "--server", "127.0.0.1:" + std::to_string(server.port()),
                                "--transport", "rp", "--frames", "20"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* line : {"  stream     stopped;", "  packets    ", "  assembly   20 frames begun",
                           "  tcp stream ", "  recorded   "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  FinishServer(server);
}

// A mono 16-bit WAV file of the given samples.
void WriteWav(const std::string& path, std::uint32_t rate, const std::vector<std::int16_t>& s) {
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = static_cast<std::uint32_t>(s.size() * 2);
  std::string bytes = "RIFF" + u32(36 + data) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) +
                      u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" + u32(data);
  bytes.append(reinterpret_cast<const char*>(s.data()), data);
  WriteFileBytes(path, bytes);
}

TEST_F(KavrelCliTest, TalkSendsTheFileInBlocks) {
  std::vector<std::int16_t> samples(5000);  // 10000 bytes: four blocks of 2048 and one of 1808
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(i);
  }
  const std::string wav = dir_.File("talk.wav");
  WriteWav(wav, 16000, samples);
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    NssServer server(KAVREL_NSS_SERVER, {"--transport", transport, "--frames", "1000"});
    ASSERT_TRUE(server.Start()) << server.error();
    ToolResult r = RunTool(kCli, {"talk", "--server", "127.0.0.1:" + std::to_string(server.port()),
                                  "--transport", transport, "--wav", wav});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("blocks     5 sent, 0 failed"), std::string::npos) << r.out;
    auto last = server.WaitForMessage("audio", std::chrono::seconds(20), 4);
    ASSERT_TRUE(last.has_value()) << server.Stderr();
    // Every second sample of the last block: its first one is sample 4096, then 4098, ...
    const std::vector<std::uint8_t> bytes = last->bytes();
    ASSERT_EQ(bytes.size(), 16u + 1808 / 2);
    std::int16_t first, second;
    std::memcpy(&first, bytes.data() + 16, 2);
    std::memcpy(&second, bytes.data() + 18, 2);
    EXPECT_EQ(first, 4096);
    EXPECT_EQ(second, 4098);
    FinishServer(server);
  }
}

#endif  // KAVREL_HAVE_NSS_SERVER

}  // namespace
}  // namespace kavrel::test
