// wire/ByteOrder.h - little-endian loads and stores at any alignment.
//
// Wire and file fields are read from bytes, never by casting a packet to a struct: the bytes
// may sit at any alignment and a cast would break the aliasing rules.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kavrel {

static_assert(std::endian::native == std::endian::little,
              "the wire formats are little-endian and are read without conversion");

inline std::uint16_t LoadU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t LoadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void StoreU16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace kavrel
