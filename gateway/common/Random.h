// gateway/common/Random.h - unguessable bytes and ids from the kernel's generator, for the
// login tokens, the viewers' session ids and the keys of the gateway's caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrel::gateway {

// Fills data with size bytes of the kernel's random generator (getrandom, which blocks only
// before the generator is first seeded).
void FillRandom(std::uint8_t* data, std::size_t size);
// bytes random bytes as lowercase hex (2 * bytes characters).
std::string RandomHex(std::size_t bytes);

}  // namespace kavrel::gateway
