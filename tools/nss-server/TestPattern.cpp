// tools/nss-server/TestPattern.cpp - see TestPattern.h.
#include "tools/nss-server/TestPattern.h"

#include <algorithm>
#include <string>

namespace kavrel::nss {

namespace {

// Paints one picture of the pattern straight into a packed RGB buffer, back to front: bars, grey
// band, square, digits, so later shapes cover earlier ones. Every shape goes through Fill, which
// clips it, and together the bars and the band cover the whole picture, so the buffer needs no
// clearing between frames. PatternProbes repeats the bar arithmetic of DrawPattern, and the two
// must change together.
constexpr Rgb kBackground{32, 32, 32};
constexpr Rgb kSquare{255, 255, 255};
constexpr Rgb kDigits{255, 255, 0};
constexpr int kSquareStep = 4;  // pixels a frame

// 3 x 5 digits, one row of three bits per entry, the top row first.
constexpr std::uint8_t kFont[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// The rectangle is half-open, x1 and y1 excluded, and is cut to the picture, so one lying wholly
// outside draws nothing.
void Fill(int width, int height, std::uint8_t* rgb, int x0, int y0, int x1, int y1, Rgb c) {
  x0 = std::clamp(x0, 0, width);
  x1 = std::clamp(x1, 0, width);
  y0 = std::clamp(y0, 0, height);
  y1 = std::clamp(y1, 0, height);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* p = rgb + (static_cast<std::size_t>(y) * width + x0) * 3;
    for (int x = x0; x < x1; ++x, p += 3) {
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

}  // namespace

void DrawPattern(int width, int height, std::uint32_t n, std::uint8_t* rgb) {
  const int barsBottom = height * 2 / 3;
  for (int i = 0; i < kPatternBars; ++i) {
    Fill(width, height, rgb, i * width / kPatternBars, 0, (i + 1) * width / kPatternBars,
         barsBottom, kPatternBarColours[i]);
  }
  Fill(width, height, rgb, 0, barsBottom, width, height, kBackground);

  const int side = std::max(2, height / 6);
  const int travel = std::max(1, width - side);
  // The 64-bit product keeps 4 * n from wrapping. At 640x360 side is 60 and travel 580, so the
  // square is back at x = 0 at frame 145.
  const int squareX = static_cast<int>((static_cast<std::uint64_t>(n) * kSquareStep) % travel);
  const int squareY = barsBottom + (height - barsBottom - side) / 2;
  Fill(width, height, rgb, squareX, squareY, squareX + side, squareY + side, kSquare);

  const int scale = std::max(1, height / 60);
  const std::string digits = std::to_string(n);
  const int top = height - 6 * scale;
  for (std::size_t d = 0; d < digits.size(); ++d) {
    const int left = scale + static_cast<int>(d) * 4 * scale;
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        // Bit 2 is the left column: 6 (binary 110) lights the left and middle cells.
        if ((kFont[digits[d] - '0'][row] >> (2 - column) & 1) == 0) continue;
        Fill(width, height, rgb, left + column * scale, top + row * scale,
             left + (column + 1) * scale, top + (row + 1) * scale, kDigits);
      }
    }
  }
}

std::vector<PatternProbe> PatternProbes(int width, int height) {
  std::vector<PatternProbe> probes;
  for (int i = 0; i < kPatternBars; ++i) {
    probes.push_back(
        {i * width / kPatternBars + width / (2 * kPatternBars), height / 3, kPatternBarColours[i]});
  }
  return probes;
}

}  // namespace kavrel::nss
