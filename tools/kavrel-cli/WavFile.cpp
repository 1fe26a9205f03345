// tools/kavrel-cli/WavFile.cpp - a RIFF walk over the chunks of a WAV file, and the conversion
// to 16-bit mono at the rate the audio message gives.
#include "WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kavrel::cli {

namespace {

// Reads a WAV file and turns its samples into the 16-bit mono audio that talk-back sends. LoadWav
// walks the chunks and leaves the format fields and the raw sample bytes in a WavFile. ToTalkAudio
// then checks that format, decodes each sample through ReadSample into a common range of -1 to 1,
// averages the channels, and brings the result to the wanted rate. LoadWav must succeed first,
// because ToTalkAudio divides by the channel count and sample rate that it has checked to be
// non-zero.
std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
// Low byte first: the bytes 34 12 (hex) give 0x1234. The shift works in int, hence the cast back.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kExtensibleFmtSize = 40;  // an extensible fmt chunk, sub-format included
constexpr std::size_t kSubFormatOffset = 24;    // its sub-format GUID's first two bytes
constexpr std::uint16_t kTalkBitsPerSample = 16;

// One sample as a value in [-1, 1].
double ReadSample(const std::uint8_t* p, std::uint16_t format, std::uint16_t bits) {
  if (format == kFormatFloat) {
    float value;
    // Copying the bytes avoids a misaligned read, as the sample may start at any address in the
    // buffer.
    std::memcpy(&value, p, sizeof value);
    // NaN and infinity become silence, since one such value would spoil the channel average and
    // the rounding after it.
    return std::isfinite(value) ? std::clamp(double(value), -1.0, 1.0) : 0.0;
  }
  switch (bits) {
    case 8:
      return (double(p[0]) - 128) / 128;  // 8-bit PCM is unsigned
    case 16:
      return double(static_cast<std::int16_t>(U16(p))) / 32768;
    case 24: {
      const std::uint32_t raw =
          std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
      // Extends the sign of a 24-bit value by hand: 0xFFFFFF is 16777215, less 16777216 gives -1.
      const std::int32_t value = raw & 0x800000u ? static_cast<std::int32_t>(raw) - 0x1000000
                                                 : static_cast<std::int32_t>(raw);
      return double(value) / 8388608;
    }
    // Stands for 32-bit integers, as ToTalkAudio lets no other width get this far.
    default:
      return double(static_cast<std::int32_t>(U32(p))) / 2147483648.0;
  }
}

}  // namespace

// Loads the whole file into memory before parsing. On failure error is set, but out may already
// hold values from the fmt chunk, so it must not be used then.
bool LoadWav(const std::string& path, WavFile* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open '" + path + "'";
    return false;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    *error = "'" + path + "' is not a RIFF/WAVE file";
    return false;
  }
  bool haveFormat = false;
  std::size_t at = 12;
  // The position never passes the end of the buffer, so this subtraction cannot wrap around. Fewer
  // than 8 bytes left cannot hold a chunk's name and size.
  while (bytes.size() - at >= 8) {
    const std::uint8_t* chunk = bytes.data() + at;
    // Kept in 64 bits so that adding a size near 4 GiB to the position below cannot overflow.
    const std::uint64_t size = U32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t left = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || left < 16) {
        *error = "'" + path + "': the fmt chunk is too short";
        return false;
      }
      out->format = U16(bytes.data() + body);
      out->channels = U16(bytes.data() + body + 2);
      out->sampleRate = U32(bytes.data() + body + 4);
      out->bitsPerSample = U16(bytes.data() + body + 14);
      // An extensible header names the real encoding in its sub-format, so that value replaces the
      // marker and the later checks see plain PCM or float.
      if (out->format == kFormatExtensible && size >= kExtensibleFmtSize &&
          left >= kExtensibleFmtSize) {
        out->format = U16(bytes.data() + body + kSubFormatOffset);
      }
      if (out->channels == 0 || out->sampleRate == 0) {
        *error = "'" + path + "': no channels or no sample rate";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        *error = "'" + path + "': the data chunk comes before the fmt chunk";
        return false;
      }
      // Bits are rounded up to whole bytes, so 12-bit stereo has frames of 4 bytes. The minimum of
      // 1 keeps the remainder below from dividing by zero when the file gives 0 bits.
      const std::size_t frameBytes =
          std::size_t{out->channels} * std::max<std::size_t>(1, (out->bitsPerSample + 7) / 8);
      // A data size larger than the file is cut to what is there, then to whole frames: 1002 bytes
      // left with 4-byte frames give 1000.
      std::size_t take = size < left ? static_cast<std::size_t>(size) : left;
      take -= take % frameBytes;
      out->samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                          bytes.begin() + static_cast<std::ptrdiff_t>(body + take));
      return true;
    }
    // Chunks are padded to an even length.
    const std::uint64_t next = std::uint64_t{body} + size + (size & 1);
    // Stops at a chunk that claims to run past the end, which also keeps the loop's subtraction
    // valid.
    if (next > bytes.size()) break;
    at = static_cast<std::size_t>(next);
  }
  *error = "'" + path + "' has no " + (haveFormat ? "data" : "fmt") + " chunk";
  return false;
}

// Clears and fills converted with the steps taken; it stays empty when the file already fits,
// which RunTalk uses to decide whether to report a conversion. Full scale 1.0 would become 32768,
// so the final clamp holds it at 32767.
bool ToTalkAudio(const WavFile& wav, std::uint32_t rate, std::vector<std::int16_t>* out,
                 std::string* converted, std::string* error) {
  const std::uint16_t bits = wav.bitsPerSample;
  const bool integer =
      wav.format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool floating = wav.format == kFormatFloat && bits == 32;
  if (!integer && !floating) {
    *error = "refused: format " + std::to_string(wav.format) + " with " + std::to_string(bits) +
             " bits per sample cannot be converted (integer PCM of 8, 16, 24 or 32 bits, or "
             "32-bit float, can)";
    return false;
  }
  if (rate == 0) rate = wav.sampleRate;
  std::vector<std::string> steps;
  if (floating) steps.push_back("32-bit float to 16-bit");
  if (integer && bits != kTalkBitsPerSample) {
    steps.push_back(std::to_string(bits) + "-bit to 16-bit");
  }
  if (wav.channels != 1) steps.push_back(std::to_string(wav.channels) + " channels mixed to mono");
  if (rate != wav.sampleRate) {
    steps.push_back(std::to_string(wav.sampleRate) + " Hz resampled to " + std::to_string(rate) +
                    " Hz");
  }
  converted->clear();
  for (const std::string& step : steps) *converted += (converted->empty() ? "" : ", ") + step;

  // Mixed down to mono in [-1, 1] at the file's rate.
  const std::size_t width = bits / 8;
  const std::size_t frameBytes = width * wav.channels;
  // The division drops an incomplete last frame.
  const std::size_t frames = wav.samples.size() / frameBytes;
  std::vector<double> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (std::size_t c = 0; c < wav.channels; ++c) {
      sum += ReadSample(wav.samples.data() + i * frameBytes + c * width, wav.format, bits);
    }
    // Taking the mean rather than the sum keeps the mix within -1 to 1 however many channels there
    // are.
    mono[i] = sum / wav.channels;
  }
  // To the rate asked, each output sample between the two input samples around its time.
  const std::size_t count = rate == wav.sampleRate
                                ? frames
                                : static_cast<std::size_t>(double(frames) * rate / wav.sampleRate);
  out->resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    double value = mono[i];
    if (rate != wav.sampleRate) {
      // The output sample's place among the input samples: from 44100 to 8000 Hz, sample 1 falls
      // at 5.5125, so it takes 0.4875 of sample 5 and 0.5125 of sample 6.
      const double at = double(i) * wav.sampleRate / rate;
      const std::size_t before = std::min(static_cast<std::size_t>(at), frames - 1);
      // The last input sample has no successor and is paired with itself.
      const std::size_t after = std::min(before + 1, frames - 1);
      const double share = at - double(before);
      value = mono[before] * (1 - share) + mono[after] * share;
    }
    (*out)[i] = static_cast<std::int16_t>(std::clamp(std::lround(value * 32768), -32768L, 32767L));
  }
  return true;
}

}  // namespace kavrel::cli
