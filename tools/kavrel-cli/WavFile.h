// tools/kavrel-cli/WavFile.h - reads a WAV file for talk-back audio and brings it to what the
// audio message carries: 16-bit mono samples at one rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::cli {

struct WavFile {
  std::uint16_t format = 0;  // 1 integer PCM, 3 IEEE float (an extensible file's sub-format)
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  std::vector<std::uint8_t> samples;  // the data chunk: little-endian samples, interleaved
};

// Loads path. False with *error set when the file cannot be read, is not a RIFF/WAVE file or
// has no fmt and data chunk. Any format is loaded; ToTalkAudio says whether it can be sent. A
// data chunk that claims more than the file holds is cut to what the file holds, and to whole
// sample frames.
bool LoadWav(const std::string& path, WavFile* out, std::string* error);

// The file as 16-bit mono samples at rate (0: the file's own): channels are mixed down, other
// sample widths scaled, another rate resampled (linear interpolation). *converted says what was
// done ("2 channels mixed to mono, 44100 Hz resampled to 8000 Hz"), empty when nothing was.
// False with *error saying why for a format it cannot convert (not integer PCM of 8, 16, 24 or
// 32 bits, nor 32-bit float).
bool ToTalkAudio(const WavFile& wav, std::uint32_t rate, std::vector<std::int16_t>* out,
                 std::string* converted, std::string* error);

}  // namespace kavrel::cli
