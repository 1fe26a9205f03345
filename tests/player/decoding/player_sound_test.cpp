// The decoding player's sound, heard through SDL's disk audio driver (the device writes what
// it plays to a file): a tone of each coding comes out at its frequency, at the volume set,
// silent while the sound is off and back when it is on again; SetAudioParam's integers as
// the player reads them; damaged and lost audio leaves silence; a flood of audio is dropped,
// not queued without end; timed audio keeps to the pictures' clock; other speeds are muted;
// frames decoded before the host named the coding are not heard under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "PlayerHarness.h"
#include "decoding/AudioParams.h"
#include "support/TempDir.h"
#include "tools/nss-server/ToneAudio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace kavrel::test {
namespace {

using namespace std::chrono_literals;
using synthetic::AudioCoding;
using synthetic::Tone;

constexpr auto kBound = 30s;  // generous: a loaded 2-core machine

VardoSoundStats Sound(std::int32_t instance) {
  VardoSoundStats s{};
  EXPECT_EQ(VARDO_InspectSound(instance, &s), 1);
  return s;
}

bool WaitForSound(std::int32_t instance, const std::function<bool(const VardoSoundStats&)>& done,
                  std::chrono::seconds bound = kBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    VardoSoundStats s{};
    if (VARDO_InspectSound(instance, &s) == 1 && done(s)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Every frame sent is done with and the device has taken every sample.
bool PlayedOut(const VardoSoundStats& s, std::uint64_t sent) {
  return s.decoded + s.undecodable + s.dropped + s.flushed >= sent && s.queued == 0;
}

// Each instance's device writes to its own file; the driver reads both variables when the
// device opens, at the instance's first audio frame.
void UseDiskAudio(const std::string& file) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
}

// The first channel of what the device wrote (16-bit, interleaved).
std::vector<double> ReadDeviceFile(const std::string& file, int channels) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<double> out;
  const std::size_t frame = 2 * static_cast<std::size_t>(channels);
  for (std::size_t k = 0; k + frame <= bytes.size(); k += frame) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[k]) |
                                            static_cast<std::uint8_t>(bytes[k + 1]) << 8));
  }
  return out;
}

struct Segment {
  double start = 0;  // seconds from the file's start
  double seconds = 0;
  double hz = 0;
  double amplitude = 0;  // from the RMS: a sine's peak
};

// The stretches of sound between silences of 20 ms or more, each longer than 100 ms; the
// frequency from the zero crossings between the first and the last, the amplitude from the
// RMS (edges of 10 ms left out: the resampler's and the codec's ramps).
std::vector<Segment> Segments(const std::vector<double>& x, int rate) {
  const std::size_t block = static_cast<std::size_t>(rate) / 200;  // 5 ms
  std::vector<bool> active;
  for (std::size_t b = 0; b + block <= x.size(); b += block) {
    double peak = 0;
    for (std::size_t k = b; k < b + block; ++k) peak = std::max(peak, std::abs(x[k]));
    active.push_back(peak > 1000);
  }
  std::vector<Segment> out;
  std::size_t b = 0;
  while (b < active.size()) {
    if (!active[b]) {
      ++b;
      continue;
    }
    std::size_t end = b;
    std::size_t quiet = 0;
    for (std::size_t k = b; k < active.size() && quiet < 4; ++k) {
      quiet = active[k] ? 0 : quiet + 1;
      if (active[k]) end = k + 1;
    }
    const std::size_t first = b * block + block * 2;
    const std::size_t last = end * block - block * 2;
    b = end;
    if (last <= first || last - first < static_cast<std::size_t>(rate) / 10) continue;
    Segment s;
    s.start = static_cast<double>(first - block * 2) / rate;
    s.seconds = static_cast<double>(end * block - (first - block * 2)) / rate;
    double sum = 0;
    std::size_t crossings = 0;
    std::size_t firstCrossing = 0, lastCrossing = 0;
    for (std::size_t k = first; k < last; ++k) {
      sum += x[k] * x[k];
      if (k > first && (x[k - 1] < 0) != (x[k] < 0)) {
        if (crossings == 0) firstCrossing = k;
        lastCrossing = k;
        ++crossings;
      }
    }
    s.amplitude = std::sqrt(sum / static_cast<double>(last - first)) * std::sqrt(2.0);
    if (crossings > 1) {
      s.hz = static_cast<double>(crossings - 1) / 2.0 /
             (static_cast<double>(lastCrossing - firstCrossing) / rate);
    }
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The frames of a tone, under each coding.

// G.711 and PCM: the media server's own tone, one frame each 40 ms.
std::vector<std::vector<std::uint8_t>> PcmFrames(const Tone& tone, double seconds) {
  std::vector<std::vector<std::uint8_t>> frames;
  const auto count = static_cast<std::uint32_t>(seconds * 25);
  for (std::uint32_t i = 0; i < count; ++i) {
    frames.push_back(synthetic::ToneBytes(tone, synthetic::ToneFirstSample(tone, i, 25),
                                          synthetic::ToneSampleCount(tone, i, 25)));
  }
  return frames;
}

int AdtsRateIndex(int rate) {
  const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                       22050, 16000, 12000, 11025, 8000,  7350};
  for (int k = 0; k < 13; ++k) {
    if (rates[k] == rate) return k;
  }
  return -1;
}

// AAC-LC from libavcodec's encoder, each frame with its 7-byte ADTS header, one ADTS frame
// an NSS frame.
std::vector<std::vector<std::uint8_t>> AacFrames(const Tone& tone, double seconds) {
  std::vector<std::vector<std::uint8_t>> frames;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return frames;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = static_cast<int>(tone.rate);
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 64000;
  av_channel_layout_default(&c->ch_layout, 1);
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return frames;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  const auto total = static_cast<std::uint64_t>(seconds * tone.rate);
  auto drain = [&] {
    while (avcodec_receive_packet(c, packet) == 0) {
      const int length = packet->size + 7;
      std::vector<std::uint8_t> f = {
          0xFF,
          0xF1,
          static_cast<std::uint8_t>((1 << 6) | (AdtsRateIndex(c->sample_rate) << 2)),
          static_cast<std::uint8_t>((1 << 6) | (length >> 11)),
          static_cast<std::uint8_t>((length >> 3) & 0xFF),
          static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
          0xFC};
      f.insert(f.end(), packet->data, packet->data + packet->size);
      frames.push_back(std::move(f));
      av_packet_unref(packet);
    }
  };
  for (std::uint64_t at = 0; at < total; at += static_cast<std::uint64_t>(c->frame_size)) {
    frame->nb_samples = c->frame_size;
    frame->format = c->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) break;
    auto* data = reinterpret_cast<float*>(frame->data[0]);
    for (int k = 0; k < c->frame_size; ++k) {
      data[k] = static_cast<float>(synthetic::ToneSample(tone, at + k) / 32768.0);
    }
    if (avcodec_send_frame(c, frame) < 0) break;
    av_frame_unref(frame);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return frames;
}

// ---------------------------------------------------------------------------------------------

class PlayerSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    UseDiskAudio(dir_.File("device.raw"));
  }
  TempDir dir_;
};

struct CodingCase {
  const char* name;
  std::int32_t coding;  // SetAudioParam's first integer
  std::int32_t bits;
  Tone tone;
  bool aac;
};
void PrintTo(const CodingCase& c, std::ostream* os) { *os << c.name; }

class PlayerSoundCodingTest : public PlayerSoundTest,
                              public ::testing::WithParamInterface<CodingCase> {};

// Four stretches of 0.4 s of one unbroken tone, live (no times), with a pause after each:
// at volume 100, at 50, with the sound off, with it on again. The device's file holds three
// tones of the frequency sent, at full, half and half amplitude; the stretch sent while the
// sound was off was taken by the device but not heard.
TEST_P(PlayerSoundCodingTest, ToneIsHeardAtItsFrequencyAndVolumeOnlyWhileTheSoundIsOn) {
  const CodingCase& c = GetParam();
  constexpr double kStretch = 0.4;
  const auto frames = c.aac ? AacFrames(c.tone, 4 * kStretch) : PcmFrames(c.tone, 4 * kStretch);
  ASSERT_GE(frames.size(), 8u) << "no encoder";
  const double frameSeconds = 4 * kStretch / static_cast<double>(frames.size());
  const std::size_t perStretch = frames.size() / 4;

  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(
      VARDO_SetAudioParam(instance, c.coding, static_cast<std::int32_t>(c.tone.rate), 1, c.bits, 0),
      1);
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  ASSERT_EQ(VARDO_SetVolume(instance, 100), 1);

  std::uint64_t sent = 0;
  auto stretch = [&](std::size_t n) {
    // At the stream's pace, as a camera sends it (the pace is not what is checked).
    const auto start = std::chrono::steady_clock::now();
    const std::size_t end = n == 3 ? frames.size() : (n + 1) * perStretch;
    for (std::size_t i = n * perStretch; i < end; ++i) {
      ASSERT_EQ(VARDO_SendAudioFrame(instance, frames[i].data(),
                                     static_cast<std::int32_t>(frames[i].size()), 0, 0, 0),
                1);
      ++sent;
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(frameSeconds * (i + 1 - n * perStretch))));
    }
    ASSERT_TRUE(WaitForSound(instance, [&](const VardoSoundStats& s) {
      return PlayedOut(s, sent);
    })) << "the device did not take the samples";
    // A pause the device fills with silence, between the stretches of the file.
    std::this_thread::sleep_for(150ms);
  };

  stretch(0);
  ASSERT_EQ(VARDO_SetVolume(instance, 50), 1);
  stretch(1);
  ASSERT_EQ(VARDO_SetAudio(instance, 0), 1);
  const VardoSoundStats beforeOff = Sound(instance);
  stretch(2);
  const VardoSoundStats afterOff = Sound(instance);
  EXPECT_EQ(afterOff.heard, beforeOff.heard) << "heard while the sound was off";
  EXPECT_GT(afterOff.pulled, beforeOff.pulled) << "the device stopped taking samples";
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  stretch(3);

  const VardoSoundStats s = Sound(instance);
  EXPECT_EQ(s.deviceOpen, 1);
  EXPECT_EQ(s.frames, frames.size());
  EXPECT_EQ(s.undecodable, 0u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.coding, c.coding == 0 ? 1 : c.coding) << "0 is mu-law";
  const int rate = s.deviceRate;
  const int channels = s.deviceChannels;
  ASSERT_EQ(VARDO_ReleaseInstance(instance), 1);  // closes the device and its file

  const auto segments = Segments(ReadDeviceFile(dir_.File("device.raw"), channels), rate);
  for (const Segment& g : segments) {
    std::printf("  %s: %.3f s at %.2f Hz, amplitude %.0f\n", c.name, g.seconds, g.hz, g.amplitude);
  }
  ASSERT_EQ(segments.size(), 3u) << "expected the tone at 100, at 50 and on again at 50";
  const double expected[] = {1.0, 0.5, 0.5};
  const double full = synthetic::kToneAmplitude;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("stretch " + std::to_string(k));
    EXPECT_NEAR(segments[k].hz, c.tone.hz, c.tone.hz * 0.01);
    EXPECT_NEAR(segments[k].amplitude, full * expected[k],
                full * expected[k] * (c.aac ? 0.1 : 0.03));
    EXPECT_NEAR(segments[k].seconds, kStretch, 0.12);
  }
  EXPECT_NEAR(segments[1].amplitude / segments[0].amplitude, 0.5, 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Codings, PlayerSoundCodingTest,
    ::testing::Values(
        CodingCase{"mulaw_8k_440", 1, 8, Tone{440, 8000, AudioCoding::kMulaw}, false},
        CodingCase{"default_8k_440", 0, 0, Tone{440, 8000, AudioCoding::kMulaw}, false},
        CodingCase{"alaw_8k_1000", 2, 8, Tone{1000, 8000, AudioCoding::kAlaw}, false},
        CodingCase{"s16le_16k_697", 3, 16, Tone{697, 16000, AudioCoding::kS16le}, false},
        CodingCase{"aac_16k_440", 4, 0, Tone{440, 16000, AudioCoding::kS16le}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// SetAudioParam's five integers: what each call answers and leaves for the audio to come.
TEST_F(PlayerSoundTest, AudioParamsAreReadAsCodingRateChannelsBitsReserved) {
  struct Case {
    const char* name;
    std::int32_t a, b, c, d, e;
    std::int32_t answer;
    std::int32_t coding, rate, channels;  // what the instance then reports
  };
  const Case cases[] = {
      {"no call: 8 kHz mono mu-law", -2, 0, 0, 0, 0, 1, 1, 8000, 1},
      {"all zero: the default", 0, 0, 0, 0, 0, 1, 1, 8000, 1},
      {"mu-law 8 kHz mono 8 bits", 1, 8000, 1, 8, 0, 1, 1, 8000, 1},
      {"A-law 16 kHz", 2, 16000, 1, 8, 0, 1, 2, 16000, 1},
      {"PCM 44.1 kHz stereo", 3, 44100, 2, 16, 0, 1, 3, 44100, 2},
      {"PCM, bits left to the coding", 3, 8000, 1, 0, 0, 1, 3, 8000, 1},
      {"reserved is not looked at", 1, 8000, 1, 8, 12345, 1, 1, 8000, 1},
      {"AAC: its headers say the rest", 4, 0, 0, 0, 0, 1, 4, 0, 0},
      {"unknown coding 5", 5, 8000, 1, 8, 0, 0, -1, 0, 0},
      {"negative coding", -1, 8000, 1, 8, 0, 0, -1, 0, 0},
      {"rate too low", 1, 999, 1, 8, 0, 0, -1, 0, 0},
      {"rate too high", 3, 192001, 1, 16, 0, 0, -1, 0, 0},
      {"three channels", 3, 8000, 3, 16, 0, 0, -1, 0, 0},
      {"G.711 of 16 bits", 2, 8000, 1, 16, 0, 0, -1, 0, 0},
      {"PCM of 8 bits", 3, 8000, 1, 8, 0, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t instance = VARDO_CreateInstance(0, 0);
    ASSERT_NE(instance, 0);
    if (c.a != -2) {
      EXPECT_EQ(VARDO_SetAudioParam(instance, c.a, c.b, c.c, c.d, c.e), c.answer);
    }
    const VardoSoundStats s = Sound(instance);
    EXPECT_EQ(s.coding, c.coding);
    EXPECT_EQ(s.rate, c.rate);
    EXPECT_EQ(s.channels, c.channels);
    EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
  }
  // The pure reading agrees, and says why it refuses.
  vardo::AudioParams p;
  std::string why;
  EXPECT_FALSE(vardo::ReadAudioParams(7, 8000, 1, 8, 0, &p, &why));
  EXPECT_NE(why.find("unknown audio coding 7"), std::string::npos) << why;
}

struct FaultCase {
  const char* name;
  std::int32_t coding;
  Tone tone;
  bool aac;
  // What goes between the two good stretches, one frame after another.
  std::vector<std::vector<std::uint8_t>> bad;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PlayerSoundFaultTest : public PlayerSoundTest,
                             public ::testing::WithParamInterface<FaultCase> {};

// Damaged audio between two stretches of the tone is counted and heard as silence: whatever
// the device played is the tone, at its frequency and amplitude, and nothing else.
TEST_P(PlayerSoundFaultTest, DamagedFramesAreCountedAndHeardAsSilence) {
  const FaultCase& c = GetParam();
  const auto good = c.aac ? AacFrames(c.tone, 0.8) : PcmFrames(c.tone, 0.8);
  ASSERT_GE(good.size(), 4u);
  std::vector<std::vector<std::uint8_t>> frames(good.begin(), good.begin() + good.size() / 2);
  frames.insert(frames.end(), c.bad.begin(), c.bad.end());
  frames.insert(frames.end(), good.begin() + good.size() / 2, good.end());
  const double frameSeconds = 0.8 / static_cast<double>(good.size());

  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(
      VARDO_SetAudioParam(instance, c.coding, static_cast<std::int32_t>(c.tone.rate), 1, 0, 0), 1);
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  ASSERT_EQ(VARDO_SetVolume(instance, 100), 1);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(VARDO_SendAudioFrame(instance, frames[i].data(),
                                   static_cast<std::int32_t>(frames[i].size()), 0, 0, 0),
              1);
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(frameSeconds * static_cast<double>(i + 1))));
  }
  ASSERT_TRUE(WaitForSound(instance,
                           [&](const VardoSoundStats& s) { return PlayedOut(s, frames.size()); }));
  std::this_thread::sleep_for(100ms);  // the device's last buffer reaches the file
  const VardoSoundStats s = Sound(instance);
  EXPECT_EQ(s.undecodable, c.bad.size());
  EXPECT_EQ(s.decoded + s.undecodable, frames.size());
  ASSERT_EQ(VARDO_ReleaseInstance(instance), 1);

  const auto segments =
      Segments(ReadDeviceFile(dir_.File("device.raw"), s.deviceChannels), s.deviceRate);
  ASSERT_FALSE(segments.empty());
  double seconds = 0;
  for (const Segment& g : segments) {
    SCOPED_TRACE(std::to_string(g.seconds) + " s");
    EXPECT_NEAR(g.hz, c.tone.hz, c.tone.hz * 0.01);
    EXPECT_NEAR(g.amplitude, synthetic::kToneAmplitude,
                synthetic::kToneAmplitude * (c.aac ? 0.1 : 0.03));
    seconds += g.seconds;
  }
  EXPECT_NEAR(seconds, 0.8, 0.15) << "only the good frames are heard";
}

std::vector<std::vector<std::uint8_t>> Garbage(std::size_t frames, std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<std::uint8_t> b(bytes);
    for (std::size_t k = 0; k < bytes; ++k) b[k] = static_cast<std::uint8_t>(k * 37 + f * 11 + 5);
    out.push_back(std::move(b));
  }
  return out;
}

// An ADTS header that promises more than follows, then bytes that are no AAC.
std::vector<std::vector<std::uint8_t>> BrokenAdts() {
  auto frames = Garbage(3, 300);
  for (auto& f : frames) {
    const std::uint8_t header[7] = {0xFF, 0xF1, 0x60, 0x40, 0x2F, 0xFF, 0xFC};
    std::copy(header, header + 7, f.begin());
  }
  return frames;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlayerSoundFaultTest,
    ::testing::Values(FaultCase{"pcm_odd_lengths", 3, Tone{440, 8000, AudioCoding::kS16le}, false,
                                Garbage(4, 641)},
                      FaultCase{"aac_not_aac", 4, Tone{440, 16000, AudioCoding::kS16le}, true,
                                BrokenAdts()}),
    [](const auto& info) { return std::string(info.param.name); });

// Under a coding the player does not know every frame is undecodable and nothing is heard;
// a later call that names a coding makes the sound come.
TEST_F(PlayerSoundTest, UnknownCodingPlaysNothingUntilAKnownOne) {
  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(VARDO_SetAudioParam(instance, 9, 8000, 1, 8, 0), 0);
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  const auto frames = PcmFrames(Tone{440, 8000, AudioCoding::kMulaw}, 0.4);
  for (const auto& f : frames) {
    ASSERT_EQ(
        VARDO_SendAudioFrame(instance, f.data(), static_cast<std::int32_t>(f.size()), 0, 0, 0), 1);
  }
  ASSERT_TRUE(WaitForSound(
      instance, [&](const VardoSoundStats& s) { return s.undecodable == frames.size(); }));
  EXPECT_EQ(Sound(instance).heard, 0u);
  EXPECT_EQ(Sound(instance).decoded, 0u);
  ASSERT_EQ(VARDO_SetAudioParam(instance, 1, 8000, 1, 8, 0), 1);
  for (const auto& f : frames) {
    ASSERT_EQ(
        VARDO_SendAudioFrame(instance, f.data(), static_cast<std::int32_t>(f.size()), 0, 0, 0), 1);
  }
  ASSERT_TRUE(WaitForSound(instance, [&](const VardoSoundStats& s) {
    return s.decoded == frames.size() && s.heard > 0;
  }));
  EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
}

// A host that names the coding once the stream has begun (kavrel-cli does: after the session
// is open): the frames decoded before the call, under the default mu-law, are A-law bytes read
// wrongly, loud enough to clip. Those still waiting for the device are forgotten by the call,
// not heard once the sound is on; the same coding named again mid-stream forgets nothing.
// What the device wrote is the A-law tone alone, never above its amplitude.
TEST_F(PlayerSoundTest, FramesDecodedBeforeTheCodingWasNamedAreNotHeardUnderIt) {
  const Tone tone{440, 8000, AudioCoding::kAlaw};
  const auto early = PcmFrames(tone, 0.28);  // under the live bound: all of it waits
  const auto frames = PcmFrames(tone, 0.4);
  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(VARDO_SetVolume(instance, 100), 1);
  for (const auto& f : early) {
    ASSERT_EQ(
        VARDO_SendAudioFrame(instance, f.data(), static_cast<std::int32_t>(f.size()), 0, 0, 0), 1);
  }
  ASSERT_TRUE(
      WaitForSound(instance, [&](const VardoSoundStats& s) { return s.decoded == early.size(); }));
  ASSERT_EQ(VARDO_SetAudioParam(instance, 2, 8000, 1, 8, 0), 1);
  EXPECT_EQ(Sound(instance).queued, 0u) << "samples decoded as mu-law still wait for the device";
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == frames.size() / 2) {
      ASSERT_EQ(VARDO_SetAudioParam(instance, 2, 8000, 1, 8, 0), 1);  // the same: nothing lost
    }
    ASSERT_EQ(VARDO_SendAudioFrame(instance, frames[i].data(),
                                   static_cast<std::int32_t>(frames[i].size()), 0, 0, 0),
              1);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
  }
  const std::uint64_t sent = early.size() + frames.size();
  ASSERT_TRUE(WaitForSound(instance, [&](const VardoSoundStats& s) { return PlayedOut(s, sent); }));
  std::this_thread::sleep_for(100ms);  // the device's last buffer reaches the file
  const VardoSoundStats s = Sound(instance);
  EXPECT_EQ(s.decoded, sent);
  ASSERT_EQ(VARDO_ReleaseInstance(instance), 1);

  const auto x = ReadDeviceFile(dir_.File("device.raw"), s.deviceChannels);
  double peak = 0;
  for (const double v : x) peak = std::max(peak, std::abs(v));
  // A-law's coarsest step near the tone's peak and the resampler's ripple: a few per cent.
  EXPECT_LE(peak, synthetic::kToneAmplitude * 1.06) << "the early frames were heard as mu-law";
  const auto segments = Segments(x, s.deviceRate);
  ASSERT_EQ(segments.size(), 1u) << "the tone after the call, whole";
  EXPECT_NEAR(segments[0].hz, tone.hz, tone.hz * 0.01);
  EXPECT_NEAR(segments[0].amplitude, synthetic::kToneAmplitude, synthetic::kToneAmplitude * 0.03);
  EXPECT_NEAR(segments[0].seconds, 0.4, 0.12);
}

// A flood of audio at once (the assembly thread never waits): every call returns at once, the
// queue keeps its bound and drops the oldest, and every frame is counted once.
TEST_F(PlayerSoundTest, AFloodIsDroppedNotQueuedWithoutEnd) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  const auto frames = PcmFrames(Tone{440, 8000, AudioCoding::kMulaw}, 2.0);  // 50 frames
  constexpr std::size_t kRounds = 40;
  for (std::size_t r = 0; r < kRounds; ++r) {
    for (const auto& f : frames) {
      ASSERT_EQ(
          VARDO_SendAudioFrame(instance, f.data(), static_cast<std::int32_t>(f.size()), 0, 0, 0),
          1);
    }
  }
  const std::uint64_t sent = kRounds * frames.size();
  ASSERT_TRUE(WaitForSound(instance, [&](const VardoSoundStats& s) {
    return s.decoded + s.undecodable + s.dropped + s.flushed == sent;
  }));
  const VardoSoundStats s = Sound(instance);
  EXPECT_EQ(s.frames, sent);
  EXPECT_GT(s.dropped, 0u) << "the queue holds at most 256 frames";
  // The device's ring keeps at most the live bound (300 ms at the device's rate) waiting.
  if (s.deviceOpen == 1) {
    EXPECT_LE(s.queued, static_cast<std::uint64_t>(s.deviceRate) * 3 / 10 + 1);
    EXPECT_GT(s.samplesDropped, 0u);
  }
  EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
}

// At any speed but normal the sound is muted: the frames are decoded and counted as skipped,
// nothing reaches the device; back at normal speed it is heard again.
TEST_F(PlayerSoundTest, OtherSpeedsAreMuted) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  const auto frames = PcmFrames(Tone{440, 8000, AudioCoding::kMulaw}, 0.2);
  auto send = [&] {
    for (const auto& f : frames) {
      ASSERT_EQ(
          VARDO_SendAudioFrame(instance, f.data(), static_cast<std::int32_t>(f.size()), 0, 0, 0),
          1);
    }
  };
  for (const std::int32_t speed : {4, -2}) {
    SCOPED_TRACE("speed " + std::to_string(speed));
    ASSERT_EQ(VARDO_SetSpeed(instance, speed), 1);
    const VardoSoundStats before = Sound(instance);
    send();
    ASSERT_TRUE(WaitForSound(instance, [&](const VardoSoundStats& s) {
      return s.skipped == before.skipped + frames.size();
    }));
    EXPECT_EQ(Sound(instance).heard, before.heard);
  }
  ASSERT_EQ(VARDO_SetSpeed(instance, 1), 1);
  send();
  ASSERT_TRUE(WaitForSound(
      instance, [&](const VardoSoundStats& s) { return s.deviceOpen == 0 || s.heard > 0; }));
  EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
}

// Timed audio and video (through the playback gate) against the one presentation clock: the
// audio is placed within the tolerance of its time, and a stretch of lost audio frames is
// heard as silence of its length, after which the tone goes on at its own time.
TEST_F(PlayerSoundTest, TimedAudioKeepsToTheClockAndALostStretchIsSilence) {
  const Tone tone{440, 8000, AudioCoding::kMulaw};
  const auto audio = PcmFrames(tone, 1.2);  // 30 frames of 40 ms
  const auto video = PatternFrames("mjpeg", static_cast<std::uint32_t>(audio.size()));
  ASSERT_EQ(video.size(), audio.size());
  constexpr std::size_t kLostFrom = 10;
  constexpr std::size_t kLostTo = 15;  // 200 ms of audio that never comes
  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  ASSERT_EQ(VARDO_SetVolume(instance, 100), 1);
  const std::int32_t base = 1767225600;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const auto ms = static_cast<std::int32_t>(i * 40);
    const auto& v = video[i];
    ASSERT_EQ(VARDO_SendVideoFrame(instance, v.data() + kHeaderBytes,
                                   static_cast<std::int32_t>(v.size() - kHeaderBytes), kWidth,
                                   kHeight, 1, base + ms / 1000, ms % 1000, 0),
              1);
    if (i < kLostFrom || i >= kLostTo) {
      ASSERT_EQ(VARDO_SendAudioFrame(instance, audio[i].data(),
                                     static_cast<std::int32_t>(audio[i].size()), base + ms / 1000,
                                     ms % 1000, 0),
                1);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
  }
  const std::uint64_t sent = audio.size() - (kLostTo - kLostFrom);
  ASSERT_TRUE(WaitForSound(instance, [&](const VardoSoundStats& s) { return PlayedOut(s, sent); }));
  std::this_thread::sleep_for(100ms);
  const VardoSoundStats s = Sound(instance);
  ASSERT_EQ(VARDO_ReleaseInstance(instance), 1);
  std::printf("  timed audio: largest offset from the clock %.1f ms, %llu samples of silence\n",
              static_cast<double>(s.maxDriftUs) / 1000.0,
              static_cast<unsigned long long>(s.silence));
  EXPECT_LE(s.maxDriftUs, 40'000);
  EXPECT_EQ(s.decoded, sent);
  EXPECT_EQ(s.samplesLate, 0u);

  const auto segments =
      Segments(ReadDeviceFile(dir_.File("device.raw"), s.deviceChannels), s.deviceRate);
  ASSERT_EQ(segments.size(), 2u) << "the tone, the silence of the lost frames, the tone";
  EXPECT_NEAR(segments[0].seconds, 0.4, 0.08);
  EXPECT_NEAR(segments[1].seconds, 0.6, 0.1);
  // The tone after the gap starts at its time: 600 ms after the first, within the tolerance
  // (40 ms) and one pull of the device (21 ms: where the ring stands is known to a pull).
  std::printf("  timed audio: the tone after the lost frames starts %.1f ms after the first\n",
              (segments[1].start - segments[0].start) * 1000);
  EXPECT_NEAR(segments[1].start - segments[0].start, 0.6, 0.065);
  for (const Segment& g : segments) EXPECT_NEAR(g.hz, tone.hz, tone.hz * 0.01);
}

// Without a sound device (a driver that is not there) the audio is decoded and counted all
// the same, and nothing else changes.
TEST_F(PlayerSoundTest, WithoutASoundDeviceTheAudioIsDecodedAndCounted) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  const auto frames = PcmFrames(Tone{440, 8000, AudioCoding::kMulaw}, 0.4);
  for (const auto& f : frames) {
    ASSERT_EQ(
        VARDO_SendAudioFrame(instance, f.data(), static_cast<std::int32_t>(f.size()), 0, 0, 0), 1);
  }
  ASSERT_TRUE(
      WaitForSound(instance, [&](const VardoSoundStats& s) { return s.decoded == frames.size(); }));
  const VardoSoundStats s = Sound(instance);
  EXPECT_EQ(s.deviceOpen, 0);
  EXPECT_EQ(s.heard, 0u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
}

// A seek forgets the audio not yet played: the queued frames are counted as flushed, the
// device's queue empties, and every frame is counted once.
TEST_F(PlayerSoundTest, ASeekForgetsTheWaitingAudio) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::int32_t instance = VARDO_CreateInstance(0, 0);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(VARDO_SetAudio(instance, 1), 1);
  const auto frames = PcmFrames(Tone{440, 8000, AudioCoding::kMulaw}, 8.0);  // 200 frames
  for (const auto& f : frames) {
    ASSERT_EQ(
        VARDO_SendAudioFrame(instance, f.data(), static_cast<std::int32_t>(f.size()), 0, 0, 0), 1);
  }
  ASSERT_EQ(VARDO_NotifySeek(instance, 0, 0), 1);
  const bool playedOut =
      WaitForSound(instance, [&](const VardoSoundStats& s) { return PlayedOut(s, frames.size()); });
  const VardoSoundStats s = Sound(instance);
  ASSERT_TRUE(playedOut) << "decoded " << s.decoded << ", undecodable " << s.undecodable
                         << ", dropped " << s.dropped << ", flushed " << s.flushed << ", queued "
                         << s.queued << " samples, pulled " << s.pulled << ", device open "
                         << s.deviceOpen;
  EXPECT_EQ(s.decoded + s.undecodable + s.dropped + s.flushed, frames.size());
  EXPECT_GT(s.flushed, 0u) << "the seek came while frames were waiting";
  EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
}

}  // namespace
}  // namespace kavrel::test
