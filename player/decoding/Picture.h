// player/decoding/Picture.h - a decoded picture as the player keeps, draws and saves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vardo {

// Packed 8-bit RGB, top row first, rows of width * 3 bytes without padding.
struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;

  std::size_t stride() const { return static_cast<std::size_t>(width) * 3; }
  const std::uint8_t* At(std::int32_t x, std::int32_t y) const {
    return rgb.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 3;
  }
};

// Writes picture to path: PNG when the path ends in ".png" (any case), otherwise a 24-bit BMP.
// False when the picture is empty or the file cannot be written (no partial file is left).
bool WritePicture(const Picture& picture, const std::string& path);

// The bytes of a 24-bit bottom-up BMP of the picture.
std::vector<std::uint8_t> EncodeBmp(const Picture& picture);

}  // namespace vardo
