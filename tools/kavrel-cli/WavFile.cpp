// tools/kavrel-cli/WavFile.cpp - a RIFF walk over the chunks of a WAV file.
#include "WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kavrel::cli {

namespace {

std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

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
  while (bytes.size() - at >= 8) {
    const std::uint8_t* chunk = bytes.data() + at;
    const std::uint64_t size = U32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t left = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || left < 16) {
        *error = "'" + path + "': the fmt chunk is too short";
        return false;
      }
      const std::uint16_t format = U16(bytes.data() + body);
      out->channels = U16(bytes.data() + body + 2);
      out->sampleRate = U32(bytes.data() + body + 4);
      const std::uint16_t bits = U16(bytes.data() + body + 14);
      if ((format != kFormatPcm && format != kFormatExtensible) || bits != 16) {
        *error = "'" + path + "' is not 16-bit PCM (format " + std::to_string(format) + ", " +
                 std::to_string(bits) + " bits per sample)";
        return false;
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
      std::size_t take = size < left ? static_cast<std::size_t>(size) : left;
      take &= ~static_cast<std::size_t>(1);
      out->samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                          bytes.begin() + static_cast<std::ptrdiff_t>(body + take));
      return true;
    }
    // Chunks are padded to an even length.
    const std::uint64_t next = std::uint64_t{body} + size + (size & 1);
    if (next > bytes.size()) break;
    at = static_cast<std::size_t>(next);
  }
  *error = "'" + path + "' has no " + (haveFormat ? "data" : "fmt") + " chunk";
  return false;
}

}  // namespace kavrel::cli
