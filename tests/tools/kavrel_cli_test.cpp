// kavrel-cli end to end: bad arguments exit 2 and say what is wrong, a port nobody serves is
// reported and exits 1, and against the local media server every transport receives the whole
// stream, records it soundly and sends talk-back audio; a stream that ends by itself ends the
// run (exit 3) or, with --reconnect, is opened again across a server restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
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
      {"play", "--server", "no-such-host.invalid:5000", "--transport", "udp"},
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
        "--record", "--seconds", "--frames", "--idle", "--reconnect", "--output", "--overwrite",
        "prefixed"}},
      {"talk", {"--server", "--transport", "--wav", "--audio-tag", "--rate", "prefixed"}},
  };
  for (const auto& [command, options] : cases) {
    ToolResult r = RunTool(kCli, {command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& option : options) {
      EXPECT_NE(r.out.find(option), std::string::npos) << command << " " << option << "\n" << r.out;
    }
  }
}

// Each refused argument says what is wrong with it in words.
TEST_F(KavrelCliTest, RefusedArgumentsSayWhy) {
  const std::string existing = dir_.File("existing.avo");
  WriteFileBytes(existing, "taken");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // with --server 127.0.0.1:5000 unless they give one
    const char* says;
  };
  const std::vector<Case> cases = {
      {"zero seconds", {"--seconds", "0"}, "--seconds: the value must be a positive number"},
      {"negative frames", {"--frames", "-3"}, "--frames: the value must be a positive number"},
      {"a snapshot as JPEG", {"--snapshot", "x.jpg"}, "writes .bmp or .png pictures only"},
      {"an existing record", {"--record", existing}, "exists already (--overwrite replaces it)"},
      {"an unknown host", {"--server", "no-such-host.invalid:5000"}, "has no IPv4 address"},
      {"a bad quad", {"--server", "300.0.0.1:5000"}, "'300.0.0.1' is not a dotted IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"play", "--transport", "udp"};
    if (c.args[0] != "--server") args.insert(args.end(), {"--server", "127.0.0.1:5000"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = RunTool(kCli, args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // No range spelt out digit by digit.
    EXPECT_LT(r.err.size(), 200u) << r.err;
  }
}

TEST_F(KavrelCliTest, VersionAndExitCodesAreShown) {
  ToolResult version = RunTool(kCli, {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_TRUE(std::regex_match(version.out, std::regex("kavrel-cli [0-9]+\\.[0-9]+\\.[0-9]+\r?\n")))
      << version.out;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"play", "--help"}, {"talk", "--help"}}) {
    ToolResult r = RunTool(kCli, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* line : {"Exit codes:", "0  done", "2  bad arguments", "3  the stream ended"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << ::testing::PrintToString(args) << "\n"
                                                     << r.out;
    }
  }
}

// A local UDP port another socket holds is named as such, not as a server that is not there.
TEST_F(KavrelCliTest, BusyLocalPortIsNamed) {
  LoopbackPort busy(platform::SocketType::kUdp);
  ASSERT_NE(busy.port(), 0);
  ToolResult r = RunTool(kCli, {"play", "--server", "127.0.0.1:5000", "--transport", "udp",
                                "--local-port", std::to_string(busy.port()), "--seconds", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("local UDP port " + std::to_string(busy.port()) + " is in use"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("nobody serves"), std::string::npos) << r.err;
}

// A host name is resolved before the library sees it.
TEST_F(KavrelCliTest, HostNameIsResolved) {
  LoopbackPort port(platform::SocketType::kTcp);
  ASSERT_NE(port.port(), 0);
  port.Release();
  ToolResult r = RunTool(kCli, {"play", "--server", "localhost:" + std::to_string(port.port()),
                                "--transport", "tcp", "--seconds", "2"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("could not connect to 127.0.0.1:" + std::to_string(port.port())),
            std::string::npos)
      << r.err;
}

// Over UDP nothing can refuse the talk: a port where nothing listens is told by its silence.
TEST_F(KavrelCliTest, TalkToASilentUdpPortSaysNothingAnswered) {
  const std::string wav = dir_.File("silent.wav");
  {
    std::vector<std::int16_t> samples(800);
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string bytes = "RIFF" + u32(36 + 1600) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) +
                        u32(8000) + u32(16000) + u16(2) + u16(16) + "data" + u32(1600);
    bytes.append(reinterpret_cast<const char*>(samples.data()), 1600);
    WriteFileBytes(wav, bytes);
  }
  LoopbackPort silent(platform::SocketType::kUdp);
  ASSERT_NE(silent.port(), 0);
  ToolResult r =
      RunTool(kCli, {"talk", "--server", silent.server(), "--transport", "udp", "--wav", wav});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("nothing answered at " + silent.server() + " over udp"), std::string::npos)
      << r.err;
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
  // A server of another transport is silent too: the others are named.
  EXPECT_NE(r.err.find("try --transport tcp or --transport prefixed"), std::string::npos) << r.err;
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

// The plain summary names every group of counters of the transport in use, and no other; a
// transport's alias is shown by its own name.
TEST_F(KavrelCliTest, SummaryShowsTheCountersOfItsTransport) {
  struct Case {
    const char* server;  // the transport nss-server speaks
    const char* client;  // the name given to kavrel-cli
    std::vector<const char*> shown;
    std::vector<const char*> absent;
  };
  const std::vector<Case> cases = {
      {"udp",
       "udp",
       {"over udp", "  stream     stopped;", "  packets    ", "  assembly   20 frames begun"},
       {"  tcp stream ", "TCP reads", "  flow       "}},
      {"rp",
       "prefixed",
       {"over prefixed", "  packets    ", "  assembly   20 frames begun", "  flow       "},
       {"  tcp stream "}},
      {"rp", "rp", {"over prefixed", "  packets    ", "  flow       "}, {"  tcp stream "}},
      {"tcp",
       "tcp",
       {"over tcp", "  tcp stream ", "  assembly   ", "TCP reads", "  flow       "},
       {"  packets    ", "with a hole"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " as " + c.client);
    NssServer server(KAVREL_NSS_SERVER,
                     {"--transport", c.server, "--frames", "20", "--fps", "100"});
    ASSERT_TRUE(server.Start()) << server.error();
    ToolResult r = RunTool(kCli, {"play", "--server", "127.0.0.1:" + std::to_string(server.port()),
                                  "--transport", c.client, "--frames", "20"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char* line : c.shown)
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    for (const char* line : c.absent)
      EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("  recorded   "), std::string::npos) << r.out;
    FinishServer(server);
  }
}

// A stream that ends by itself ends the run at once with exit 3 and the reason (not after
// --idle, with 0); a parse error suggests another transport.
TEST_F(KavrelCliTest, StreamThatEndsByItselfEndsTheRun) {
  struct Case {
    const char* name;
    const char* server;
    std::vector<std::string> serverArgs;
    const char* client;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {"server closes", "tcp", {"--linger-ms", "0"}, "tcp", {"the server closed the stream"}},
      {"server closes prefixed",
       "rp",
       {"--linger-ms", "0"},
       "prefixed",
       {"the server closed the stream"}},
      {"server resets",
       "rp",
       {"--reset-after", "5"},
       "prefixed",
       {"the connection failed (reset by the server"}},
      {"wrong transport",
       "tcp",
       {},
       "prefixed",
       {"the stream could not be parsed", "try --transport udp or --transport tcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Wine's Winsock reports the server's reset as a close.
    if (std::string(c.name) == "server resets") continue;
#endif
    std::vector<std::string> serverArgs = {"--transport", c.server, "--frames",
                                           "10",          "--fps",  "100"};
    serverArgs.insert(serverArgs.end(), c.serverArgs.begin(), c.serverArgs.end());
    NssServer server(KAVREL_NSS_SERVER, serverArgs);
    ASSERT_TRUE(server.Start()) << server.error();
    // Long enough that waiting it out would show as a timeout of the tool.
    ToolResult r = RunTool(kCli,
                           {"play", "--server", "127.0.0.1:" + std::to_string(server.port()),
                            "--transport", c.client, "--idle", "600", "--json"},
                           std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    for (const char* text : c.says)
      EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["endedByItself"], true);
    EXPECT_EQ(j["stopReason"].get<std::string>().find(c.says[0]), 0u) << r.out;
    FinishServer(server);
  }
}

// --reconnect carries the stream across a server restart on the same port, telling each
// attempt; the frame limit counts the frames of both servers.
TEST_F(KavrelCliTest, ReconnectCarriesTheStreamAcrossAServerRestart) {
  for (const char* transport : {"tcp", "prefixed"}) {
    SCOPED_TRACE(transport);
    const char* serverTransport = std::string(transport) == "tcp" ? "tcp" : "rp";
    NssServer first(KAVREL_NSS_SERVER, {"--transport", serverTransport, "--frames", "20", "--fps",
                                        "100", "--linger-ms", "0"});
    ASSERT_TRUE(first.Start()) << first.error();
    const std::string port = std::to_string(first.port());
    auto run = std::async(std::launch::async, [&] {
      return RunTool(kCli, {"play", "--server", "127.0.0.1:" + port, "--transport", transport,
                            "--frames", "30", "--reconnect"});
    });
    ASSERT_EQ(first.WaitForExit(std::chrono::seconds(30)), 0) << first.Stderr();
    NssServer second(KAVREL_NSS_SERVER, {"--transport", serverTransport, "--frames", "20", "--fps",
                                         "100", "--port", port});
    ASSERT_TRUE(second.Start()) << second.error();
    ToolResult r = run.get();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the server closed the stream; reconnecting"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reconnect attempt 1 to 127.0.0.1:" + port + " in 1 s"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("reconnected to 127.0.0.1:" + port), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames     30 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reconnects 1"), std::string::npos) << r.out;
    FinishServer(second);
  }
}

// A second attempt that fails waits twice as long as the first.
TEST_F(KavrelCliTest, ReconnectBacksOffWhileTheServerIsAway) {
  LoopbackPort port(platform::SocketType::kTcp);
  ASSERT_NE(port.port(), 0);
  port.Release();  // nothing listens there: every attempt is refused
  ToolResult r = RunTool(kCli, {"play", "--server", port.server(), "--transport", "tcp",
                                "--reconnect", "--seconds", "4"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  for (const char* attempt : {"reconnect attempt 1 to ", "reconnect attempt 2 to "}) {
    EXPECT_NE(r.out.find(attempt), std::string::npos) << attempt << "\n" << r.out;
  }
  EXPECT_NE(r.out.find(" in 1 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" in 2 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("summary (time limit reached)"), std::string::npos) << r.out;
}

// --frames N counts and writes exactly N frames of a stream sent flat out, and --output holds
// their video bytes, on standard output with "-" (all else then on standard error).
TEST_F(KavrelCliTest, FrameLimitIsExactAndOutputHoldsTheVideo) {
  constexpr int kVideoBytes = 700;
  constexpr int kLimit = 7;
  for (const char* transport : {"tcp", "prefixed", "udp"}) {
    for (bool toStdout : {false, true}) {
      SCOPED_TRACE(std::string(transport) + (toStdout ? " to stdout" : " to a file"));
      const char* serverTransport = std::string(transport) == "prefixed" ? "rp" : transport;
      // udp: paced, so that loopback loses nothing; the byte streams flat out.
      NssServer server(KAVREL_NSS_SERVER,
                       {"--transport", serverTransport, "--frames", "200", "--fps",
                        std::string(transport) == "udp" ? "200" : "0", "--video-bytes",
                        std::to_string(kVideoBytes), "--audio-bytes", "0"});
      ASSERT_TRUE(server.Start()) << server.error();
      const std::string file = dir_.File(std::string(transport) + ".video");
      ToolResult r = RunTool(
          kCli, {"play", "--server", "127.0.0.1:" + std::to_string(server.port()), "--transport",
                 transport, "--frames", std::to_string(kLimit), "--output", toStdout ? "-" : file});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      const std::string summary = toStdout ? r.err : r.out;
      EXPECT_NE(summary.find("frames     " + std::to_string(kLimit) + " "), std::string::npos)
          << summary;
      std::string video = r.out;
      if (!toStdout) {
        std::ifstream in(file, std::ios::binary);
        video.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      EXPECT_EQ(video.size(), std::size_t{kLimit} * kVideoBytes);
      if (toStdout) {
        EXPECT_EQ(r.out.find("kavrel-cli"), std::string::npos);
      }
      FinishServer(server);
    }
  }
}

// The player path stops at exactly N frames as well, over every transport and with the byte
// streams sent flat out: the library hands the player no frame past the Nth and a frame with
// video and audio counts once. With --record (which --overwrite lets replace an old file) the
// record ends there too; that case is paced at 25 frames a second, since a record starts only
// once the tool's thread has its turn after the connection, and flat out the N frames can be
// gone by then on a loaded machine (which the tool then says, failing).
TEST_F(KavrelCliTest, FrameLimitIsExactOnThePlayerPath) {
  constexpr int kLimit = 9;
  for (const bool record : {false, true}) {
    for (const char* transport : {"tcp", "prefixed", "udp"}) {
      SCOPED_TRACE(std::string(transport) + (record ? " with a record" : ""));
      const char* serverTransport = std::string(transport) == "prefixed" ? "rp" : transport;
      // udp: paced, so that loopback loses nothing; the byte streams flat out.
      const char* fps = record ? "25" : std::string(transport) == "udp" ? "200" : "0";
      NssServer server(KAVREL_NSS_SERVER,
                       {"--transport", serverTransport, "--frames", "2000", "--fps", fps,
                        "--video-bytes", "900", "--audio-bytes", "100"});
      ASSERT_TRUE(server.Start()) << server.error();
      std::vector<std::string> args = {"play",
                                       "--server",
                                       "127.0.0.1:" + std::to_string(server.port()),
                                       "--transport",
                                       transport,
                                       "--frames",
                                       std::to_string(kLimit),
                                       "--player",
                                       "--json"};
      const std::string recordFile = dir_.File(std::string(transport) + "-limit.avo");
      if (record) {
        WriteFileBytes(recordFile, "an old file");
        args.insert(args.end(), {"--record", recordFile, "--overwrite"});
      }
      ToolResult r = RunTool(kCli, args);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.out << r.err;
      EXPECT_EQ(j["stopReason"], "frame count reached");
      EXPECT_EQ(j["frames"], kLimit);
      EXPECT_EQ(j["videoFrames"], kLimit);
      EXPECT_EQ(j["videoBytes"], kLimit * 900);
      EXPECT_EQ(j["audioBytes"], kLimit * 100);
      EXPECT_EQ(j["stats"]["framesDelivered"], kLimit);
      if (record) {
        ASSERT_TRUE(j.contains("record")) << r.out << r.err;
        EXPECT_EQ(j["record"]["finished"], true) << r.out;
        EXPECT_LE(j["stats"]["recordedFrames"].get<int>(), kLimit);
        if (kAvoTool != nullptr) {
          ToolResult check = RunTool(kAvoTool, {"check", recordFile});
          EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        }
      }
      server.Kill(kKillSignal);  // it would send its 2000 frames to nobody
    }
  }
}

// --reconnect with the options that keep something of the stream: across a server restart on
// the same port the record goes on in the next numbered file (one an earlier run left is passed
// over), the player starts afresh and the frame limit counts the whole run, and --output keeps
// writing the video into the same file.
TEST_F(KavrelCliTest, ReconnectKeepsRecordingPlayingAndWriting) {
  constexpr int kVideoBytes = 500;
  struct Case {
    const char* name;
    std::vector<std::string> options;  // beyond the server, the transport and --frames 30
    bool record;                       // --record a.avo
    bool output;                       // --output a.video
  };
  const std::vector<Case> cases = {
      {"record", {}, true, false},
      {"player and record", {"--player"}, true, false},
      {"output", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string record = dir.File("a.avo");
    const std::string output = dir.File("a.video");
    // An earlier run's second file: never replaced without --overwrite.
    if (c.record) WriteFileBytes(dir.File("a-1.avo"), "an earlier run's");
    const std::vector<std::string> serverArgs = {
        "--transport", "rp",  "--frames",      "20",
        "--fps",       "100", "--video-bytes", std::to_string(kVideoBytes)};
    std::vector<std::string> firstArgs = serverArgs;
    firstArgs.insert(firstArgs.end(), {"--linger-ms", "0"});
    NssServer first(KAVREL_NSS_SERVER, firstArgs);
    ASSERT_TRUE(first.Start()) << first.error();
    const std::string port = std::to_string(first.port());
    std::vector<std::string> args = {"play",        "--server",   "127.0.0.1:" + port,
                                     "--transport", "prefixed",   "--frames",
                                     "30",          "--reconnect"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (c.record) args.insert(args.end(), {"--record", record});
    if (c.output) args.insert(args.end(), {"--output", output});
    auto run = std::async(std::launch::async, [&] { return RunTool(kCli, args); });
    ASSERT_EQ(first.WaitForExit(std::chrono::seconds(30)), 0) << first.Stderr();
    std::vector<std::string> secondArgs = serverArgs;
    secondArgs.insert(secondArgs.end(), {"--port", port});
    NssServer second(KAVREL_NSS_SERVER, secondArgs);
    ASSERT_TRUE(second.Start()) << second.error();
    ToolResult r = run.get();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("reconnected to 127.0.0.1:" + port), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames     30 (30 with video)"), std::string::npos) << r.out;
    if (c.record) {
      // The tool names the numbered files in the system's own separators (backslashes on
      // Windows): compared with forward slashes throughout.
      const auto slashes = [](std::string text) {
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
      };
      const std::string next = dir.File("a-2.avo");
      const std::string out = slashes(r.out);
      EXPECT_NE(out.find("a-1.avo exists already; recording into " + slashes(next)),
                std::string::npos)
          << r.out;
      EXPECT_EQ(ReadFileBytes(dir.File("a-1.avo")), "an earlier run's");
      EXPECT_NE(out.find("record     " + slashes(record) + ", "), std::string::npos) << r.out;
      EXPECT_NE(out.find("record     " + slashes(next) + ", "), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("no finished notice"), std::string::npos) << r.out;
      if (kAvoTool != nullptr) {
        for (const std::string& file : {record, next}) {
          ToolResult check = RunTool(kAvoTool, {"check", file});
          EXPECT_EQ(check.exitCode, 0) << file << ": " << check.out << check.err;
        }
      }
    }
    if (c.output) {
      EXPECT_EQ(ReadFileBytes(output).size(), std::size_t{30} * kVideoBytes);
    }
    FinishServer(second);
  }
}

// The live rate is of the last second: once the stream stops, the status line shows 0 fps.
TEST_F(KavrelCliTest, LiveRateFallsToZeroWhenTheStreamStops) {
  NssServer server(KAVREL_NSS_SERVER, {"--transport", "udp", "--frames", "20", "--fps", "100"});
  ASSERT_TRUE(server.Start()) << server.error();
  ToolResult r = RunTool(kCli, {"play", "--server", "127.0.0.1:" + std::to_string(server.port()),
                                "--transport", "udp", "--idle", "3"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The last status line comes at least a second after the stream's 0.2 s.
  const std::size_t last = r.out.rfind("\nframes ");
  ASSERT_NE(last, std::string::npos) << r.out;
  const std::string line = r.out.substr(last + 1, r.out.find('\n', last + 1) - last - 1);
  EXPECT_NE(line.find("frames 20  0.0 fps  0.00 Mbit/s"), std::string::npos) << line;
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

// A WAV file other than 16-bit mono at the rate sent is converted, saying how, or refused,
// saying why.
TEST_F(KavrelCliTest, TalkConvertsOrRefusesOtherWavFiles) {
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // A WAV file of the format's header fields and bytesOfData zero bytes.
  auto wavFile = [&](std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits, std::uint32_t bytesOfData) {
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    return "RIFF" + u32(36 + bytesOfData) + "WAVE" + "fmt " + u32(16) + u16(format) +
           u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits) + "data" +
           u32(bytesOfData) + std::string(bytesOfData, '\0');
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> rate;  // --rate, when given
    int exitCode;
    const char* says;    // on stdout for a conversion, on stderr for a refusal
    const char* blocks;  // the summary's line, for a conversion
  };
  const std::vector<Case> cases = {
      // 4000 stereo frames at 16 kHz: 2000 mono samples at 8 kHz, 4000 bytes.
      {"stereo at another rate",
       wavFile(1, 2, 16000, 16, 16000),
       {"--rate", "8000"},
       0,
       "2 channels mixed to mono, 16000 Hz resampled to 8000 Hz",
       "blocks     2 sent, 0 failed"},
      {"8-bit",
       wavFile(1, 1, 8000, 8, 3000),
       {},
       0,
       "8-bit to 16-bit",
       "blocks     3 sent, 0 failed"},
      {"float",
       wavFile(3, 1, 8000, 32, 4096),
       {},
       0,
       "32-bit float to 16-bit",
       "blocks     1 sent, 0 failed"},
      {"a-law", wavFile(6, 1, 8000, 8, 1000), {}, 1, "format 6 with 8 bits", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NssServer server(KAVREL_NSS_SERVER, {"--transport", "tcp", "--frames", "1000"});
    ASSERT_TRUE(server.Start()) << server.error();
    const std::string wav = dir_.File(std::string(c.name) + ".wav");
    WriteFileBytes(wav, c.bytes);
    std::vector<std::string> args = {
        "talk",        "--server", "127.0.0.1:" + std::to_string(server.port()),
        "--transport", "tcp",      "--flat-out",
        "--wav",       wav};
    args.insert(args.end(), c.rate.begin(), c.rate.end());
    ToolResult r = RunTool(kCli, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const std::string& told = c.exitCode == 0 ? r.out : r.err;
    EXPECT_NE(told.find(c.exitCode == 0 ? "kavrel-cli: converted " : "refused: "),
              std::string::npos)
        << told;
    EXPECT_NE(told.find(c.says), std::string::npos) << told;
    if (c.blocks != nullptr) {
      EXPECT_NE(r.out.find(c.blocks), std::string::npos) << r.out;
    }
    server.Kill(kKillSignal);  // a refused file never connected: the server has no client
  }
}

#endif  // KAVREL_HAVE_NSS_SERVER

}  // namespace
}  // namespace kavrel::test
