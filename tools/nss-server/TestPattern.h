// tools/nss-server/TestPattern.h - the moving test picture nss-server encodes as real video.
//
//   top two thirds:  eight vertical bars, left to right white, yellow, cyan, green, magenta,
//                    red, blue, black, each width / 8 wide
//   bottom third:    dark grey, a white square (height / 6) moving right by 4 pixels a frame,
//                    and the frame number in yellow digits at the left edge
//
// The bars never move, so a test that decodes any frame finds their colours at the probe
// points (the middle of each bar, at a third of the height), within what the codec changes.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrel::nss {

struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr int kPatternBars = 8;
inline constexpr Rgb kPatternBarColours[kPatternBars] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

struct PatternProbe {
  int x;
  int y;
  Rgb colour;
};

// Draws frame n into rgb: width * height pixels of 3 bytes, top row first.
void DrawPattern(int width, int height, std::uint32_t n, std::uint8_t* rgb);

// Where the bars' colours are to be found in a picture of the pattern of that size.
std::vector<PatternProbe> PatternProbes(int width, int height);

}  // namespace kavrel::nss
