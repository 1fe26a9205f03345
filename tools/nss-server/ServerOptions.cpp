// tools/nss-server/ServerOptions.cpp - command-line parsing and checks.
#include "tools/nss-server/ServerOptions.h"

#include "tools/nss-server/Net.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <stdexcept>

namespace kavrel::nss {

namespace {

// "N" or "MIN-MAX", decimal.
bool ParseRange(const std::string& text, std::uint32_t* lo, std::uint32_t* hi) {
  // Turns a whole decimal string into a 32-bit value. Signs, spaces, hex prefixes and an empty
  // string fail, because nothing but the characters 0 to 9 gets through.
  auto parse = [](const std::string& s, std::uint32_t* v) {
    // Ten digits are enough for 4294967295. The cap also keeps the sum below from overflowing: the
    // largest text that passes, 9999999999, fits easily in 64 bits.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t x = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      x = x * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 is accepted and 4294967296 is refused here,
    // before the narrowing cast could wrap it to 0.
    if (x > 0xFFFFFFFFull) return false;
    *v = static_cast<std::uint32_t>(x);
    return true;
  };
  // The split is at the first dash. "-5" leaves an empty left half and fails, and "1-2-3" leaves
  // "2-3" on the right, which fails on its dash.
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    if (!parse(text, lo)) return false;
    *hi = *lo;
    return true;
  }
  // Both ends are inclusive and may be equal, so "100-100" means the same as "100". When the right
  // half or the order is bad, lo has already been written; callers must ignore both outputs after
  // a false return.
  return parse(text.substr(0, dash), lo) && parse(text.substr(dash + 1), hi) && *lo <= *hi;
}

// The headings of --help.
constexpr const char* kServingGroup = "Serving";
constexpr const char* kStreamGroup = "Stream";
constexpr const char* kVideoGroup = "Video and replay";
constexpr const char* kAudioGroup = "Audio";
constexpr const char* kByteStreamGroup = "TCP byte stream";
constexpr const char* kFaultsGroup = "Faults";
constexpr const char* kReportsGroup = "Reports and lifetime";

// Returns the exit code for bad arguments, so that a failed check can be written as one return
// statement. Standard output stays free for the JSON lines.
int Fail(const std::string& message) {
  std::fprintf(stderr, "nss-server: error: %s\n", message.c_str());
  return 2;
}

}  // namespace

// The prefixed spelling of the command line has no name of its own here: it is stored as kRp and
// so comes back as "rp".
const char* TransportName(Transport t) {
  switch (t) {
    case Transport::kUdp:
      return "udp";
    case Transport::kRp:
      return "rp";
    case Transport::kTcp:
      return "tcp";
  }
  // Reached only with a value outside the enumeration. With no default case in the switch, a
  // compiler can warn when a new transport is added without a name.
  return "?";
}

// Works on a local ServerOptions and copies it to out as the last step, so out is untouched after
// --help, --version or an error. CLI11 checks single values while parsing; rules that need several
// options, or text such as MIN-MAX and WxH, are checked afterwards. The first failed check ends
// the call, so one error is reported at a time.
int ParseOptions(int argc, char** argv, ServerOptions* out) {
  ServerOptions o;
  CLI::App app{
      "nss-server: a local NSS media server sending a synthetic, encoded or replayed stream to "
      "every client that asks."};
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", std::string("nss-server ") + KAVREL_TOOLS_VERSION);
  app.footer(
      "Exit codes: 0 every session ended (or a signal), 1 the server could not start (a port in\n"
      "use, a file it cannot serve), 2 bad arguments.\n"
      "Output: one JSON object a line on standard output. The first is the listening line,\n"
      "{\"event\":\"listening\",\"port\":N,...}, with the port actually bound (the one the\n"
      "system picked under --port 0); then a line per connection, message and stream event,\n"
      "each with its session; the last is the done line with the totals. Every client that\n"
      "asks gets a session of its own and the whole stream.\n");

  // CLI11 keeps references to these variables and writes to them during parse, so they must live
  // until then. Their initial values are the defaults that --help shows. They hold raw text or a
  // wider integer, which is converted into o after parsing.
  std::string transport = "udp";
  std::string videoBytes = "4000";
  std::string audioBytes = "0";
  // Wider than the 16-bit field it ends up in, so that a number such as 70000 reaches the range
  // check as it was typed.
  std::uint32_t port = 0;
  app.add_option("--address", o.address, "IPv4 address to serve on")
      ->capture_default_str()
      ->group(kServingGroup);
  app.add_option(
         "--port", port,
         "Port to serve on; 0 lets the system pick one, reported as \"port\" in the first line on "
         "standard output (the listening line)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str()
      ->group(kServingGroup);
  app.add_option("--transport", transport,
                 "udp | prefixed (length-prefixed TCP; rp is the same) | tcp (byte stream)")
      ->check(CLI::IsMember({"udp", "prefixed", "rp", "tcp"}))
      ->capture_default_str()
      ->group(kServingGroup);
  app.add_option("--payload", o.payload,
                 "Payload bytes per packet (udp 1..1486, rp 1..1400, tcp 1..65535)")
      ->capture_default_str()
      ->group(kServingGroup);
  app.add_option("--frames", o.stream.frames, "Frames to send")
      ->capture_default_str()
      ->group(kStreamGroup);
  app.add_option("--fps", o.stream.fps, "Frames per second; 0 sends flat out")
      ->capture_default_str()
      ->group(kStreamGroup);
  app.add_option("--video-bytes", videoBytes, "Video bytes per frame: N or MIN-MAX (MIN >= 1)")
      ->capture_default_str()
      ->group(kStreamGroup);
  app.add_option("--audio-bytes", audioBytes, "Audio bytes per frame: N or MIN-MAX (<= 65535)")
      ->capture_default_str()
      ->group(kStreamGroup);
  app.add_option("--start-time", o.stream.startTime, "seconds of the first frame")
      ->capture_default_str()
      ->group(kStreamGroup);
  app.add_option("--sections", o.stream.sections,
                 "tcp: split into N sections with markers between them and an end marker")
      ->capture_default_str()
      ->group(kStreamGroup);
  app.add_option("--section-gap", o.stream.sectionGap, "Seconds added at each new section")
      ->capture_default_str()
      ->group(kStreamGroup);
  app.add_option("--seed", o.stream.seed, "Seed for sizes, faults and write cuts")
      ->capture_default_str()
      ->group(kStreamGroup);
  // No default is captured for this option: an empty string means that it was not given, and the
  // checks below rely on that.
  app.add_option("--replay", o.replayFile, "Replay the frames of a record file instead")
      ->check(CLI::ExistingFile)
      ->group(kVideoGroup);
  std::string videoSize = "640x360";
  app.add_option("--video", o.video,
                 "Send real video: the test pattern encoded as h264, h265 or mjpeg")
      ->check(CLI::IsMember({"h264", "h265", "mjpeg"}))
      ->group(kVideoGroup);
  app.add_option("--video-size", videoSize, "--video: picture size WxH (even)")
      ->capture_default_str()
      ->group(kVideoGroup);
  app.add_option("--gop", o.videoGop, "--video: a key frame every N frames; 0: one a second")
      ->capture_default_str()
      ->group(kVideoGroup);
  app.add_option("--source", o.sourceFile,
                 "Send the video stream (H.264, H.265 or MJPEG) of a media file")
      ->check(CLI::ExistingFile)
      ->group(kVideoGroup);
  std::string audio;
  // The default is taken from the coding's own name, so the help text and the parser of that name
  // work from one spelling.
  std::string audioCoding = synthetic::AudioCodingName(synthetic::AudioCoding::kMulaw);
  app.add_option("--audio", audio,
                 "tone[:HZ]: each frame's audio bytes carry a sine tone (440 Hz by default), the "
                 "samples of the frame's time; with every kind of video but --replay")
      ->group(kAudioGroup);
  app.add_option("--audio-coding", audioCoding, "--audio: alaw | mulaw (G.711) | s16le (PCM)")
      ->check(CLI::IsMember({"alaw", "mulaw", "s16le"}))
      ->capture_default_str()
      ->group(kAudioGroup);
  app.add_option("--audio-rate", o.stream.tone.rate, "--audio: samples a second, mono")
      ->check(CLI::Range(1000, 48000))
      ->capture_default_str()
      ->group(kAudioGroup);
  app.add_flag("--cut-writes", o.cutWrites, "tcp: cut the stream into writes of random sizes")
      ->group(kByteStreamGroup);
  app.add_option("--cut-max", o.cutMax, "tcp: largest cut write")
      ->capture_default_str()
      ->group(kByteStreamGroup);
  app.add_option("--empty-every", o.emptyEvery,
                 "tcp: an empty data packet after every N data packets")
      ->capture_default_str()
      ->group(kByteStreamGroup);
  app.add_option("--flush-every", o.flushEvery,
                 "tcp: after every N frames, a lone empty data packet once the peer has the data")
      ->capture_default_str()
      ->group(kByteStreamGroup);
  bool noFlush = false;
  app.add_flag("--no-flush", noFlush, "tcp: no lone empty data packet at the end or a stop")
      ->group(kByteStreamGroup);
  app.add_option("--flush-pause-ms", o.flushPauseMs, "tcp: pause ahead of a lone empty packet")
      ->capture_default_str()
      ->group(kByteStreamGroup);
  app.add_option("--marker-bytes", o.markerBytes, "tcp: marker payload bytes (>= 73)")
      ->capture_default_str()
      ->group(kByteStreamGroup);
  app.add_option("--loss", o.loss, "udp/rp: probability that a packet is not sent")
      ->check(CLI::Range(0.0, 1.0))
      ->group(kFaultsGroup);
  app.add_option("--reorder", o.reorder, "udp/rp: probability that a packet swaps with the next")
      ->check(CLI::Range(0.0, 1.0))
      ->group(kFaultsGroup);
  app.add_option("--duplicate", o.duplicate, "udp/rp: probability that a packet is sent twice")
      ->check(CLI::Range(0.0, 1.0))
      ->group(kFaultsGroup);
  // Zero is a legal count and stops before the first frame. "Not given" is the -1 already in the
  // field, which the check does not see because it applies to typed values.
  app.add_option("--stop-after", o.stopAfter, "Stop sending after N frames, keep the connection")
      ->check(CLI::NonNegativeNumber)
      ->group(kFaultsGroup);
  app.add_option("--reset-after", o.resetAfter, "rp/tcp: reset the connection after N frames")
      ->check(CLI::NonNegativeNumber)
      ->group(kFaultsGroup);
  // Packets are counted from 1, so 0 is refused here; the field's initial -1 stands for no bad
  // packet.
  app.add_option("--bad-sequence-at", o.badSequenceAt,
                 "tcp: give data packet N (1-based) a wrong sequence number")
      ->check(CLI::PositiveNumber)
      ->group(kFaultsGroup);
  app.add_flag("--log-sent", o.logSent,
               "Report every packet sent (a sent line) and every frame header (a frame line)")
      ->group(kReportsGroup);
  app.add_flag("--never-answer", o.neverAnswer, "Receive and log, but send nothing")
      ->group(kFaultsGroup);
  app.add_option(
         "--linger-ms", o.lingerMs,
         "After its stream, a session ends once its client was quiet this long (<0: never); the "
         "server exits when all have ended")
      ->capture_default_str()
      ->group(kReportsGroup);
  app.add_option("--request-timeout-ms", o.requestTimeoutMs,
                 "Give up (exit 1) when no request came in this long; 0 waits for ever")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->group(kReportsGroup);

  // In CLI11 the help and version requests are exceptions derived from ParseError. They must be
  // caught ahead of it, or --help would print an error and return 2 instead of 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("nss-server %s\n", KAVREL_TOOLS_VERSION);
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  // The cast loses nothing, since the option's range check has limited the value to 0..65535.
  o.port = static_cast<std::uint16_t>(port);
  in_addr parsedAddress{};
  // The socket library is started before the first call into it, which is the address conversion
  // on the next line.
  net::Start();
  if (inet_pton(AF_INET, o.address.c_str(), &parsedAddress) != 1) {
    return Fail("--address: not an IPv4 address: '" + o.address + "'");
  }
  // The last branch needs no test for "udp": the membership check on --transport has already
  // refused other spellings.
  o.transport = transport == "rp" || transport == "prefixed" ? Transport::kRp
                : transport == "tcp"                         ? Transport::kTcp
                                                             : Transport::kUdp;
  // The values alone cannot tell a default from the same number typed by the user, so the fact
  // that the option was present is recorded separately.
  o.framesGiven = app.count("--frames") > 0;
  o.fpsGiven = app.count("--fps") > 0;
  // Each of the three names a different origin for the frames. Counting the non-empty ones covers
  // every pair with one test, and a sum of 0 leaves the synthetic stream.
  if ((o.video.empty() ? 0 : 1) + (o.sourceFile.empty() ? 0 : 1) + (o.replayFile.empty() ? 0 : 1) >
      1) {
    return Fail("--video, --source and --replay: at most one of them");
  }
  {
    int w = 0, h = 0;
    char x = 0, rest = 0;
    // Exactly three conversions must succeed. "640x360" gives 3; "640x" gives 2; "640x360p" gives
    // 4, because the last %c picks up trailing text. The separator has to be a lower-case x. Both
    // sides must be even and within 16..4096.
    if (std::sscanf(videoSize.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || x != 'x' || w < 16 ||
        h < 16 || w > 4096 || h > 4096 || w % 2 != 0 || h % 2 != 0) {
      return Fail("--video-size: expected WxH, even, 16x16 to 4096x4096, got '" + videoSize + "'");
    }
    o.videoWidth = w;
    o.videoHeight = h;
  }
  // Zero is otherwise a valid rate that means sending without pacing, but the encoded test pattern
  // is refused without a real one.
  if (!o.video.empty() && o.stream.fps == 0) return Fail("--video needs a frame rate (--fps)");
  o.flushAtEnd = !noFlush;
  if (!ParseRange(videoBytes, &o.stream.videoMin, &o.stream.videoMax)) {
    return Fail("--video-bytes: expected N or MIN-MAX with MIN <= MAX, got '" + videoBytes + "'");
  }
  // Checking the minimum is enough to rule out an empty video part, since ParseRange has already
  // made sure that MIN is not above MAX.
  if (o.stream.videoMin == 0) return Fail("--video-bytes: video frames need at least 1 byte");
  if (o.stream.videoMax > 64u * 1024 * 1024) return Fail("--video-bytes: at most 67108864");
  if (!ParseRange(audioBytes, &o.stream.audioMin, &o.stream.audioMax)) {
    return Fail("--audio-bytes: expected N or MIN-MAX with MIN <= MAX, got '" + audioBytes + "'");
  }
  // The audio length has to fit 16 bits in the frame header. The video limit above is a separate
  // one, 64 MiB.
  if (o.stream.audioMax > 0xFFFF) return Fail("--audio-bytes: at most 65535");
  if (!audio.empty()) {
    // Without a colon, find returns npos and kind is the whole text. "tone" therefore keeps the
    // default pitch, while "tone:" goes on to the check below and fails on its empty number.
    const std::string kind = audio.substr(0, audio.find(':'));
    std::uint32_t hz = synthetic::kDefaultToneHz;
    if (kind != "tone") return Fail("--audio: expected tone or tone:HZ, got '" + audio + "'");
    if (kind.size() < audio.size()) {
      std::uint32_t hi = 0;
      // ParseRange is reused for a single number, so a real range has to be refused by comparing
      // both ends. The pitch must stay below half the sample rate to be representable: at 8000
      // samples a second, 3999 passes and 4000 does not.
      if (!ParseRange(audio.substr(kind.size() + 1), &hz, &hi) || hz != hi || hz == 0 ||
          hz >= o.stream.tone.rate / 2) {
        return Fail("--audio tone:HZ: HZ must be 1 to below half the rate (" +
                    std::to_string(o.stream.tone.rate) + "), got '" + audio + "'");
      }
    }
    // The tone decides how many audio bytes a frame gets, so a size given by hand would contradict
    // it. The test uses the option's presence, because audioBytes holds "0" even when nothing was
    // typed.
    if (app.count("--audio-bytes") > 0) return Fail("--audio and --audio-bytes: one or the other");
    if (!o.replayFile.empty()) return Fail("--audio: a replayed record carries its own audio");
    // The name was limited to the three known codings during parsing, so the result is not looked
    // at. The coding has to be stored before BytesPerSample reads it below.
    synthetic::ParseAudioCoding(audioCoding, &o.stream.tone.coding);
    o.stream.tone.hz = hz;
    // The upper bound of one frame's audio: the division rounds down and the 1 makes up for the
    // remainder. With 8000 samples a second and a TimestampRate of 25 that is 321 samples. With
    // 48000 and a rate of 1 it is 48001, which at two bytes each is 96002 and does not fit.
    const std::uint64_t bytes =
        std::uint64_t{o.stream.tone.rate / synthetic::TimestampRate(o.stream) + 1} *
        synthetic::BytesPerSample(o.stream.tone.coding);
    if (bytes > 0xFFFF) {
      return Fail("--audio tone: " + std::to_string(bytes) +
                  " audio bytes a frame do not fit the frame header's 65535: raise --fps");
    }
  } else if (app.count("--audio-coding") > 0 || app.count("--audio-rate") > 0) {
    return Fail("--audio-coding and --audio-rate describe --audio tone");
  }

  const bool packets = o.transport != Transport::kTcp;
  // The limit depends on the transport, so it cannot be a fixed range on the option itself. For
  // the byte stream it is the largest value of the 16-bit length field in a packet header.
  const std::uint32_t maxPayload = o.transport == Transport::kUdp  ? kMaxPacketPayload
                                   : o.transport == Transport::kRp ? kMaxPrefixedPayload
                                                                   : 0xFFFFu;
  if (o.payload == 0 || o.payload > maxPayload) {
    return Fail("--payload: must be 1.." + std::to_string(maxPayload) + " for --transport " +
                transport);
  }
  if (packets) {
    // With a tone, audioMax is still 0, because --audio-bytes is refused beside it. The size is
    // therefore worked out from the tone; a nonzero hz marks that case.
    const std::uint64_t audioMax =
        o.stream.tone.hz != 0
            ? std::uint64_t{o.stream.tone.rate / synthetic::TimestampRate(o.stream) + 1} *
                  synthetic::BytesPerSample(o.stream.tone.coding)
            : o.stream.audioMax;
    const std::uint64_t longest =
        std::uint64_t{kPacketFrameLead} + kFrameHeaderSize + o.stream.videoMax + audioMax;
    // Rounds up to whole packets. With a payload of 1400, a frame of 5733000 bytes including lead
    // and header needs exactly 4095 packets and passes; one byte more needs 4096 and is refused.
    if ((longest + o.payload - 1) / o.payload > kMaxPacketCount) {
      return Fail("frames of up to " + std::to_string(longest) +
                  " bytes need more than 4095 "
                  "packets of " +
                  std::to_string(o.payload) + " bytes");
    }
  }
  // These faults are drawn in the packet sender, which the byte stream does not go through.
  if (!packets && (o.loss > 0 || o.reorder > 0 || o.duplicate > 0)) {
    return Fail("--loss, --reorder and --duplicate act on packets: use --transport udp or rp");
  }
  if (o.transport != Transport::kTcp && (o.stream.sections > 0 || o.cutWrites || o.emptyEvery > 0 ||
                                         o.flushEvery > 0 || o.badSequenceAt > 0)) {
    return Fail(
        "--sections, --cut-writes, --empty-every, --flush-every and --bad-sequence-at "
        "need --transport tcp");
  }
  // Any value from 0 up means that the option was given, so --reset-after 0 is refused on udp as
  // well. A datagram session has no connection to reset.
  if (o.transport == Transport::kUdp && o.resetAfter >= 0) {
    return Fail("--reset-after needs a connection: use --transport rp or tcp");
  }
  // The lower bound keeps the marker's fixed words inside its payload; the upper one is what its
  // 16-bit length field can carry.
  if (o.markerBytes < kMarkerPayloadMin || o.markerBytes > 0xFFFF) {
    return Fail("--marker-bytes: must be 73..65535");
  }
  // The size of a cut write is drawn modulo this value, so 0 would be a division by zero. It is
  // checked even when --cut-writes is off.
  if (o.cutMax == 0) return Fail("--cut-max: must be at least 1");
  *out = o;
  // Minus one cannot be mistaken for an exit code of this parser, which returns 0 or 2 when the
  // server should not run.
  return -1;
}

}  // namespace kavrel::nss
