// tools/kavrel-cli/WavFile.h - reads a 16-bit PCM WAV file for talk-back audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::cli {

struct WavFile {
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::vector<std::uint8_t> samples;  // the data chunk: little-endian 16-bit samples, interleaved
};

// Loads path. False with *error set when the file cannot be read or is not a RIFF/WAVE file of
// 16-bit PCM with a data chunk. A data chunk that claims more than the file holds is cut to what
// the file holds; an odd last byte is dropped.
bool LoadWav(const std::string& path, WavFile* out, std::string* error);

}  // namespace kavrel::cli
