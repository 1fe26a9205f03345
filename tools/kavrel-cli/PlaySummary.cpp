// tools/kavrel-cli/PlaySummary.cpp - see PlaySummary.h.
#include "PlaySummary.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "codec/Bitstream.h"

namespace kavrel::cli {

namespace {

// Turns the figures of a finished play run into its closing report, either one JSON object or rows
// of text. ReadStats copies the library's counters out of a session into a plain record, and
// PrintSummary works from such a record inside PlayResult, so printing needs no session. The
// totals for drops and losses are summed from the same record as the single reasons printed beside
// them, so the two agree. Receive states are worded twice: StateName has a text for any number,
// while StreamEnd answers only for the states that end a stream by itself.
const char* StateName(std::uint32_t state) {
  switch (state) {
    case 0:
      return "idle";
    case 1:
      return "running";
    // States 2, 3 and 4 are the same values the header names kStateServerClosed, kStateReadFailed
    // and kStateParseError, so a renumbering has to be made in both places.
    case 2:
      return "ended by the server's close";
    case 3:
      return "ended by a failed read";
    case 4:
      return "ended by a parse error";
    case 5:
      return "stopped";
    default:
      return "unknown";
  }
}

// Every field of the record, under its own name, with the state's name beside its number.
nlohmann::ordered_json StatsJson(const KavrelStreamStats& s) {
  // The ordered variant keeps keys in the order they are inserted, so the order of the lines below
  // is the order in the output.
  nlohmann::ordered_json j;
  j["receiveState"] = s.receiveState;
  j["receiveStateName"] = StateName(s.receiveState);
// The # operator turns the field's name into the key, so renaming a field in the record also
// renames it for whoever reads the JSON.
#define KAVREL_CLI_FIELD(name) j[#name] = s.name
  KAVREL_CLI_FIELD(packetsReceived);
  KAVREL_CLI_FIELD(bytesReceived);
  KAVREL_CLI_FIELD(tcpReads);
  KAVREL_CLI_FIELD(packetsAssembled);
  KAVREL_CLI_FIELD(droppedTooShort);
  KAVREL_CLI_FIELD(droppedShorter);
  KAVREL_CLI_FIELD(droppedLonger);
  KAVREL_CLI_FIELD(droppedOtherHost);
  KAVREL_CLI_FIELD(droppedNoBuffer);
  KAVREL_CLI_FIELD(droppedTooLarge);
  KAVREL_CLI_FIELD(droppedFrameTooLarge);
  KAVREL_CLI_FIELD(droppedIndexOutside);
  KAVREL_CLI_FIELD(droppedDuplicate);
  KAVREL_CLI_FIELD(framesStarted);
  KAVREL_CLI_FIELD(framesHandedOff);
  KAVREL_CLI_FIELD(framesDelivered);
  KAVREL_CLI_FIELD(framesGateHeld);
  KAVREL_CLI_FIELD(framesGateDropped);
  KAVREL_CLI_FIELD(framesEvicted);
  KAVREL_CLI_FIELD(framesWithHole);
  KAVREL_CLI_FIELD(framesBadLengths);
  KAVREL_CLI_FIELD(framesDroppedStopped);
  KAVREL_CLI_FIELD(framesPending);
  KAVREL_CLI_FIELD(streamPackets);
  KAVREL_CLI_FIELD(streamSequenceErrors);
  KAVREL_CLI_FIELD(streamParseErrors);
  KAVREL_CLI_FIELD(streamMarkers);
  KAVREL_CLI_FIELD(flowEvents1);
  KAVREL_CLI_FIELD(flowEvents2);
  KAVREL_CLI_FIELD(flowEvents3);
  KAVREL_CLI_FIELD(recordedFrames);
  KAVREL_CLI_FIELD(recordedBytes);
  KAVREL_CLI_FIELD(framesBeforeKeyFrame);
  KAVREL_CLI_FIELD(lastFrameUnixMs);
  KAVREL_CLI_FIELD(msSinceLastFrame);
#undef KAVREL_CLI_FIELD
  return j;
}

}  // namespace

// Returns null for idle, running, stopped and unknown numbers, so a caller can use the pointer
// itself as the test for whether the stream ended by itself. The texts are literals and need no
// freeing.
const char* StreamEnd(std::uint32_t receiveState) {
  switch (receiveState) {
    case kStateServerClosed:
      return "the server closed the stream";
    case kStateReadFailed:
      return "the connection failed (reset by the server, or a read error)";
    case kStateParseError:
      return "the stream could not be parsed";
    default:
      return nullptr;
  }
}

KavrelStreamStats ReadStats(Kavrel& session) {
  KavrelStreamStats stats{};
  // The size goes in before the call, because it is how the record tells the library which layout
  // the caller was built with.
  stats.size = sizeof stats;
  // Zero and negative results both count as no answer. The record is then cleared again, so that
  // nothing the call may have written is taken for a figure; ServerAnswered, for one, then sees
  // packetsReceived as 0 and keeps polling.
  if (session.GetStreamStats(&stats) <= 0) {
    stats = KavrelStreamStats{};
    stats.size = sizeof stats;
  }
  return stats;
}

// Adds the nine per-packet reasons. A reason added to the record must be added here and to the
// packets row of PrintSummary, or the printed total no longer equals its parts.
std::uint64_t PacketDrops(const KavrelStreamStats& s) {
  return s.droppedTooShort + s.droppedShorter + s.droppedLonger + s.droppedOtherHost +
         s.droppedNoBuffer + s.droppedTooLarge + s.droppedFrameTooLarge + s.droppedIndexOutside +
         s.droppedDuplicate;
}
// Evicted frames and frames with a hole are the two kinds of loss: 3 evicted and 2 with a hole
// print as "lost 5".
std::uint64_t FramesLost(const KavrelStreamStats& s) { return s.framesEvicted + s.framesWithHole; }
// Shares no counter with FramesLost, so the two sums can be added without counting a frame field
// twice. framesGateHeld is left out, as held frames are reported apart from dropped ones.
std::uint64_t FrameDrops(const KavrelStreamStats& s) {
  return s.framesGateDropped + s.framesBadLengths + s.framesDroppedStopped;
}

std::string Megabits(double bytes, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f Mbit/s", seconds > 0 ? bytes * 8 / seconds / 1e6 : 0.0);
  return text;
}

void PrintSummary(FILE* out, const PlayOptions& options, const PlayResult& r) {
  if (options.json) {
    nlohmann::ordered_json j;
    j["server"] = r.server;
    j["transport"] = options.connect.transport;
    j["stopReason"] = r.stopReason;
    j["endedByItself"] = r.ended;
    // The key is present only with --reconnect, so a reader of the JSON must not count on it;
    // snapshot, record and records are optional in the same way.
    if (options.reconnect) j["reconnects"] = r.reconnects;
    j["elapsedSeconds"] = r.elapsed;
    j["frames"] = r.last.frames;
    j["videoFrames"] = r.last.videoFrames;
    j["videoBytes"] = r.last.videoBytes;
    j["audioBytes"] = r.last.audioBytes;
    // Divides by the time up to the last frame, not by the whole run, so a silent tail does not
    // lower the rate: 250 video frames in 10 s of a 12 s run give 25. Without any receiving time
    // the rate is 0.
    j["fps"] = r.receiving > 0 ? r.last.videoFrames / r.receiving : 0.0;
    if (r.snapshotTaken)
      j["snapshot"] = {{"path", options.snapshot}, {"afterFrames", r.snapshotFrames}};
    // Shared by both record keys below, so an entry has the same shape in either place.
    const auto piece = [](const RecordPiece& p) {
      return nlohmann::ordered_json{{"path", p.path}, {"bytes", p.bytes}, {"finished", p.finished}};
    };
    // The first record keeps this key however many follow, so a reader that knows only single
    // records still works.
    if (!r.records.empty()) j["record"] = piece(r.records.front());
    // With --reconnect each session after the first has a record of its own.
    if (r.records.size() > 1) {
      // Holds every piece, the first included: with three records, "record" is the first one and
      // "records" has all three.
      nlohmann::ordered_json all = nlohmann::ordered_json::array();
      for (const RecordPiece& p : r.records) all.push_back(piece(p));
      j["records"] = all;
    }
    j["stats"] = StatsJson(r.stats);
    // dump without an indent gives compact text without line breaks, so the object takes exactly
    // one line.
    std::fprintf(out, "%s\n", j.dump().c_str());
  } else {
    std::fprintf(out, "kavrel-cli: summary (%s)\n", r.stopReason.c_str());
    std::fprintf(out, "  server     %s over %s\n", r.server.c_str(),
                 options.connect.transport.c_str());
    std::fprintf(out, "  frames     %llu (%llu with video)\n",
                 static_cast<unsigned long long>(r.last.frames),
                 static_cast<unsigned long long>(r.last.videoFrames));
    std::fprintf(out, "  bytes      %llu video, %llu audio\n",
                 static_cast<unsigned long long>(r.last.videoBytes),
                 static_cast<unsigned long long>(r.last.audioBytes));
    // The two times differ on purpose: elapsed covers the whole loop, while the rates use only the
    // receiving time. The string from Megabits is a temporary that lives until fprintf returns, so
    // its c_str() stays valid for the call.
    std::fprintf(out, "  elapsed    %.2f s; while frames came: %.1f fps, %s\n", r.elapsed,
                 r.receiving > 0 ? r.last.videoFrames / r.receiving : 0.0,
                 Megabits(double(r.last.videoBytes + r.last.audioBytes), r.receiving).c_str());
    // The decoder's figures are printed only when the counts say there were pictures; without them
    // the row is left out rather than filled with zeros.
    if (r.last.pictures) {
      std::fprintf(out, "  pictures   %llu decoded (%s %dx%d), %llu undecodable, %llu dropped\n",
                   static_cast<unsigned long long>(r.last.stats.decoded),
                   codec::CodecName(static_cast<codec::VideoCodec>(r.last.stats.codec)),
                   r.last.stats.width, r.last.stats.height,
                   static_cast<unsigned long long>(r.last.stats.undecodable),
                   static_cast<unsigned long long>(r.last.stats.dropped));
    }
    if (options.show && r.last.pictures) {
      // Any state other than closed or headless is printed as "open", so a new window state needs
      // a branch of its own here.
      const char* window = r.last.stats.windowState == kVardoClosed     ? "closed"
                           : r.last.stats.windowState == kVardoHeadless ? "none (no display)"
                                                                        : "open";
      std::fprintf(out, "  window     %s, %llu pictures shown\n", window,
                   static_cast<unsigned long long>(r.last.stats.shown));
    }
    if (r.snapshotTaken) {
      std::fprintf(out, "  snapshot   %s (after %llu video frames)\n", options.snapshot.c_str(),
                   static_cast<unsigned long long>(r.snapshotFrames));
    }
    if (options.reconnect) std::fprintf(out, "  reconnects %d\n", r.reconnects);
    // Prints one row for each record in the order they were started, and nothing when there were
    // none.
    for (const RecordPiece& p : r.records) {
      std::fprintf(out, "  record     %s, %llu bytes%s\n", p.path.c_str(),
                   static_cast<unsigned long long>(p.bytes),
                   p.finished ? "" : " (no finished notice)");
    }
    // The width of std::uint64_t's underlying type differs between platforms, while %llu requires
    // unsigned long long; every counter passed to fprintf below goes through this cast.
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    const KavrelStreamStats& c = r.stats;
    // The prefixed transport makes both flags false. It therefore gets the TCP reads and the flow
    // row of a TCP connection, but the packet and assembly rows that udp has.
    const bool udp = options.connect.transport == kUdp;
    const bool byteStream = options.connect.transport == kTcp;
    if (udp) {
      std::fprintf(out, "  stream     %s; %llu datagrams, %llu bytes received\n",
                   StateName(c.receiveState), u(c.packetsReceived), u(c.bytesReceived));
    } else {
      std::fprintf(out, "  stream     %s; %llu packets, %llu bytes received, %llu TCP reads\n",
                   StateName(c.receiveState), u(c.packetsReceived), u(c.bytesReceived),
                   u(c.tcpReads));
    }
    if (!byteStream) {
      // The values must follow the order of the text, since printf matches them by position only:
      // first the total from PacketDrops, then its nine reasons.
      std::fprintf(
          out,
          "  packets    %llu taken into frames; dropped %llu: too short %llu, shorter %llu, "
          "longer %llu, other host %llu, no buffer %llu, too large %llu, frame over a slot "
          "%llu, index outside %llu, duplicate %llu\n",
          u(c.packetsAssembled), u(PacketDrops(c)), u(c.droppedTooShort), u(c.droppedShorter),
          u(c.droppedLonger), u(c.droppedOtherHost), u(c.droppedNoBuffer), u(c.droppedTooLarge),
          u(c.droppedFrameTooLarge), u(c.droppedIndexOutside), u(c.droppedDuplicate));
      // The lost figure is the sum of the two numbers in its brackets, but the held figure stands
      // beside the gate's drops and is not part of them.
      std::fprintf(
          out,
          "  assembly   %llu frames begun, %llu handed off, %llu delivered; lost %llu "
          "(evicted %llu, with a hole %llu), %llu pending; dropped: gate %llu (held %llu), "
          "lengths %llu, after stop %llu\n",
          u(c.framesStarted), u(c.framesHandedOff), u(c.framesDelivered), u(FramesLost(c)),
          u(c.framesEvicted), u(c.framesWithHole), u(c.framesPending), u(c.framesGateDropped),
          u(c.framesGateHeld), u(c.framesBadLengths), u(c.framesDroppedStopped));
    } else {
      // The byte stream cuts frames without packets of their own: nothing is lost or evicted.
      std::fprintf(out,
                   "  assembly   %llu frames cut, %llu handed off, %llu delivered, %llu pending; "
                   "dropped: gate %llu (held %llu), lengths %llu, after stop %llu\n",
                   u(c.framesStarted), u(c.framesHandedOff), u(c.framesDelivered),
                   u(c.framesPending), u(c.framesGateDropped), u(c.framesGateHeld),
                   u(c.framesBadLengths), u(c.framesDroppedStopped));
      std::fprintf(out,
                   "  tcp stream %llu packets, %llu markers, %llu parse errors (%llu of "
                   "sequence)\n",
                   u(c.streamPackets), u(c.streamMarkers), u(c.streamParseErrors),
                   u(c.streamSequenceErrors));
    }
    // The flow events are left out for udp and shown for both transports that run over TCP.
    if (!udp) {
      std::fprintf(out, "  flow       events %llu nearly full, %llu drained, %llu unparsable\n",
                   u(c.flowEvents1), u(c.flowEvents2), u(c.flowEvents3));
    }
    std::fprintf(out, "  recorded   %llu frames, %llu bytes\n", u(c.recordedFrames),
                 u(c.recordedBytes));
  }
}

}  // namespace kavrel::cli
