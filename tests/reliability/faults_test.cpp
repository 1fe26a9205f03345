// Faults of the media server in the middle of a stream, on every transport: the server killed,
// the connection reset, a peer that freezes (stops sending and reading, keeps the connection),
// a peer that never answers, and the server restarting on the same port. Whatever the peer
// does: no crash, Stop and the teardown return within a second, the process's threads and
// descriptors come back to their count from before, no delivered frame is corrupted, and a
// record that ran through the fault is sound once stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "kavrel/Kavrel.h"
#include "record/RecordReader.h"
#include "support/NssServer.h"
#include "support/SessionProbe.h"
#include "support/TempDir.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::NssServer;
using test::StreamConfig;
using test::TransportCase;

#ifdef KAVREL_NSS_SERVER
const char* const kServer = KAVREL_NSS_SERVER;
#else
const char* const kServer = nullptr;
#endif

enum class Fault { kKilled, kReset, kFrozen, kNeverAnswers, kRestarted };

struct FaultCase {
  const char* name;
  Fault fault;
};

const FaultCase kFaults[] = {
    {"killed", Fault::kKilled},       {"reset", Fault::kReset},
    {"frozen", Fault::kFrozen},       {"never_answers", Fault::kNeverAnswers},
    {"restarted", Fault::kRestarted},
};

struct Param {
  TransportCase transport;
  FaultCase fault;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.transport.name << "_" << p.fault.name; }

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (const TransportCase& t : test::kAllTransports) {
    for (const FaultCase& f : kFaults) {
      // A reset exists only on a connection.
      if (f.fault == Fault::kReset && t.tcpStream == 0 && t.mode != 3) continue;
      out.push_back({t, f});
    }
  }
  return out;
}

StreamConfig LongStream() {
  StreamConfig c;
  c.frames = 20000;  // far more than the test waits for: the fault comes mid-stream
  c.fps = 200;
  c.videoMin = 2000;
  c.videoMax = 9000;
  c.audioMin = 0;
  c.audioMax = 300;
  return c;
}

std::vector<std::string> ServerArgs(const TransportCase& t, const StreamConfig& c,
                                    std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--transport", t.server};
  for (auto& a : test::StreamArgs(c)) args.push_back(a);
  for (auto& a : extra) args.push_back(a);
  return args;
}

class Faults : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
};

TEST_P(Faults, SessionSurvivesAndLeavesNothingBehind) {
  const TransportCase& t = GetParam().transport;
  const Fault fault = GetParam().fault.fault;
  const StreamConfig c = LongStream();
  test::TempDir dir;
  const std::string path = dir.File("fault.avo");
  const test::ProcessResources before = test::BaselineResources();
  test::DeliveredFrames got(c);
  {
    std::vector<std::string> extra;
    if (fault == Fault::kReset) extra = {"--reset-after", "400"};
    if (fault == Fault::kNeverAnswers) extra = {"--never-answer"};
    auto server = std::make_unique<NssServer>(kServer, ServerArgs(t, c, extra));
    ASSERT_TRUE(server->Start()) << server->error();
    const std::uint16_t port = server->port();

    std::chrono::steady_clock::duration recordStopTook{}, stopTook{}, teardownTook{};
    {
      Kavrel session;
      ASSERT_TRUE(session.InitModel(false, 0, 0));
      session.SetCallBack(&test::DeliveredFrames::Callback, &got);
      ASSERT_TRUE(test::ConnectSession(session, t, port));
      if (fault != Fault::kNeverAnswers) {
        ASSERT_TRUE(got.WaitFor(20, 30s));
      }
      char fileInfo[20] = "fault";
      // A record needs the stream's description from a first video frame: with a peer that
      // never answered, the start gives up (after its 2-second wait) with -129.
      const bool recording = fault != Fault::kNeverAnswers;
      ASSERT_EQ(session.StartLocalRecord(path.c_str(), fileInfo, 3, 4, nullptr),
                recording ? 0 : -129);
      if (fault != Fault::kNeverAnswers) {
        ASSERT_TRUE(got.WaitFor(got.count() + 20, 30s));
      }

      switch (fault) {
        case Fault::kKilled:
          server->Kill(test::kKillSignal);
          EXPECT_EQ(server->WaitForExit(5s), 128 + test::kKillSignal);
          break;
        case Fault::kReset:
          EXPECT_TRUE(server->WaitForEvent("reset", 30s).has_value());
          break;
        case Fault::kFrozen:
          server->Kill(test::kStopSignal);
          break;
        case Fault::kNeverAnswers:
          EXPECT_TRUE(server->WaitForMessage("request", 10s).has_value());
          break;
        case Fault::kRestarted: {
          server->Kill(test::kKillSignal);
          EXPECT_EQ(server->WaitForExit(5s), 128 + test::kKillSignal);
          server.reset();
          server = std::make_unique<NssServer>(kServer,
                                               ServerArgs(t, c, {"--port", std::to_string(port)}));
          ASSERT_TRUE(server->Start()) << server->error();
          EXPECT_EQ(server->port(), port);
          break;
        }
      }
      std::this_thread::sleep_for(300ms);  // the session lives through the fault a while

      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(session.StopLocalRecord(), 0);
      recordStopTook = std::chrono::steady_clock::now() - started;
      started = std::chrono::steady_clock::now();
      EXPECT_TRUE(session.Stop());
      stopTook = std::chrono::steady_clock::now() - started;
      started = std::chrono::steady_clock::now();
      session = Kavrel();
      teardownTook = std::chrono::steady_clock::now() - started;
    }
    EXPECT_LT(recordStopTook, 1s);
    EXPECT_LT(stopTook, 1s);
    EXPECT_LT(teardownTook, 1s);

    if (fault == Fault::kRestarted) {
      // The server that took the port over serves a new session in full.
      StreamConfig shortStream = c;
      shortStream.frames = 60;
      test::DeliveredFrames again(shortStream);
      server.reset();
      NssServer fresh(kServer, ServerArgs(t, shortStream, {"--port", std::to_string(port)}));
      ASSERT_TRUE(fresh.Start()) << fresh.error();
      Kavrel session;
      ASSERT_TRUE(session.InitModel(false, 0, 0));
      session.SetCallBack(&test::DeliveredFrames::Callback, &again);
      ASSERT_TRUE(test::ConnectSession(session, t, port));
      EXPECT_TRUE(again.WaitFor(shortStream.frames, 30s)) << again.count();
      EXPECT_TRUE(session.Stop());
      session = Kavrel();
      EXPECT_EQ(again.corrupt(), 0u);
    }
  }
  EXPECT_EQ(got.corrupt(), 0u) << "of " << got.count() << " frames";

  if (fault != Fault::kNeverAnswers) {
    RecordReader reader;
    ASSERT_TRUE(reader.Open(path)) << "the record was finished under its own name";
    EXPECT_TRUE(reader.Check()) << reader.problems().size() << " problems";
    EXPECT_FALSE(reader.unfinished());
    reader.Rewind();
    RecordFrame frame;
    std::uint64_t frames = 0;
    while (reader.NextFrame(&frame)) {
      const std::int64_t i = test::SyntheticIndex(c, frame.header.seconds, frame.header.subSecond);
      ASSERT_TRUE(i >= 0 && i < c.frames) << i;
      ASSERT_EQ(std::vector<std::uint8_t>(frame.bytes, frame.bytes + frame.length),
                test::ExpectedFrame(c, static_cast<std::uint32_t>(i)))
          << "record frame " << frames;
      ++frames;
    }
    EXPECT_GT(frames, 0u);
  }  // the reader closes its file before the descriptors are counted

  EXPECT_EQ(test::WaitForResources(before, 5s), before);
}

INSTANTIATE_TEST_SUITE_P(Transports, Faults, ::testing::ValuesIn(AllParams()),
                         [](const auto& info) {
                           return std::string(info.param.transport.name) + "_" +
                                  info.param.fault.name;
                         });

}  // namespace
}  // namespace kavrel
