// gateway/auth/Credentials.h - the users of a gateway and the check of what a client presents.
//
// Passwords are kept only as crypt(3) hashes from the configuration ($y$ yescrypt from mkpasswd,
// $6$ / $5$ SHA-crypt from `openssl passwd -6` / `-5`, or any other method libcrypt knows). A
// check never logs or keeps the password it was given.
//
// A yescrypt check costs tens of milliseconds, and an RTSP or HTTP client sends its credentials
// with every request, so a store remembers a few recent successful checks: the key is an HMAC of
// (user, password) under a random key of the process, never the password itself, and a
// remembered entry lasts kCacheLifetime. Failed checks are never remembered, so guessing pays the
// full cost each time.
//
// Every method may be called from any thread (the HTTP main loop and the RTSP server's threads
// share one store); the store's users never change after construction (a reload builds a new
// store).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conf/GatewayConfig.h"
#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace kavrel::gateway {

// The realm of the Basic challenges of the HTTP and the RTSP side.
inline constexpr const char* kAuthRealm = "kavrel-gateway";

class CredentialStore {
 public:
  // Bounds on what a client may present; anything longer is refused without hashing.
  static constexpr std::size_t kMaxUserLength = 256;
  static constexpr std::size_t kMaxPasswordLength = 1024;
  // "Basic " and the base64 of user ':' password, with room to spare.
  static constexpr std::size_t kMaxAuthorizationLength = 2048;
  static constexpr std::size_t kCacheEntries = 32;
  static constexpr std::chrono::seconds kCacheLifetime{300};

  explicit CredentialStore(std::vector<UserConfig> users);
  // No users configured: nothing is asked.
  bool Empty() const;
  bool Check(std::string_view user, std::string_view password) const;
  // An HTTP or RTSP "Authorization: Basic ..." value (the scheme is case-insensitive, the token
  // strict base64). Whenever the value parses, *user receives the presented name, also when the
  // password is wrong, so that a refusal can be logged with it; true only when it matches.
  bool CheckBasic(std::string_view authorization, std::string* user) const;

  // Successful checks answered from the cache so far (for tests and figures).
  std::uint64_t CacheHits() const;

 private:
  using CacheKey = std::array<std::uint8_t, 32>;
  struct CacheEntry {
    CacheKey key{};
    std::chrono::steady_clock::time_point verified;
  };

  CacheKey KeyOf(std::string_view user, std::string_view password) const;
  bool Remembered(const CacheKey& key) const KAVREL_EXCLUDES(cacheMutex_);
  void Remember(const CacheKey& key) const KAVREL_EXCLUDES(cacheMutex_);

  const std::vector<UserConfig> users_;
  // The HMAC key of the cache, drawn once per store from the system's random source.
  std::array<std::uint8_t, 32> cacheSalt_{};
  mutable platform::Mutex cacheMutex_;
  // Most recently verified last; at most kCacheEntries.
  mutable std::vector<CacheEntry> cache_ KAVREL_GUARDED_BY(cacheMutex_);
  mutable std::uint64_t cacheHits_ KAVREL_GUARDED_BY(cacheMutex_) = 0;
};

}  // namespace kavrel::gateway
