// gateway/auth/Credentials.cpp - checks a user's password against its crypt(3) hash.
#include "auth/Credentials.h"

#include "common/Random.h"

#include <crypt.h>
#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kavrel::gateway {

namespace {

// Compares two strings in a time that depends on their lengths only, not on where they differ.
bool SameInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The crypt(3) hash of password with the method and salt of setting; empty when libcrypt refuses
// the setting (an unknown or malformed method) or the phrase.
std::string Hash(const std::string& password, const std::string& setting) {
  // About 32 KiB of scratch space: on the heap, zeroed before first use as crypt_rn asks.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(*data));
  std::string hash = result != nullptr && result[0] != '*' ? std::string(result) : std::string();
  // The scratch space held material derived from the password.
  std::memset(static_cast<void*>(data.get()), 0, sizeof(*data));
  return hash;
}

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Strict base64 (RFC 4648 with padding): only the alphabet, '=' only as the last one or two
// characters, a length that is a multiple of 4.
bool IsStrictBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Character(text[i])) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

}  // namespace

CredentialStore::CredentialStore(std::vector<UserConfig> users) : users_(std::move(users)) {
  FillRandom(cacheSalt_.data(), cacheSalt_.size());
}

bool CredentialStore::Empty() const { return users_.empty(); }

CredentialStore::CacheKey CredentialStore::KeyOf(std::string_view user,
                                                 std::string_view password) const {
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, cacheSalt_.data(), cacheSalt_.size());
  // The user's length first, so that ("ab", "c") and ("a", "bc") cannot share a key.
  const std::uint64_t userLength = user.size();
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(&userLength), sizeof userLength);
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(user.data()),
                static_cast<gssize>(user.size()));
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(password.data()),
                static_cast<gssize>(password.size()));
  CacheKey key{};
  gsize length = key.size();
  g_hmac_get_digest(hmac, key.data(), &length);
  g_hmac_unref(hmac);
  return key;
}

bool CredentialStore::Remembered(const CacheKey& key) const {
  const auto now = std::chrono::steady_clock::now();
  platform::MutexLock lock(cacheMutex_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->key != key) continue;
    if (now - it->verified > kCacheLifetime) {
      cache_.erase(it);
      return false;
    }
    ++cacheHits_;
    return true;
  }
  return false;
}

void CredentialStore::Remember(const CacheKey& key) const {
  platform::MutexLock lock(cacheMutex_);
  cache_.erase(std::remove_if(cache_.begin(), cache_.end(),
                              [&](const CacheEntry& entry) { return entry.key == key; }),
               cache_.end());
  if (cache_.size() >= kCacheEntries) cache_.erase(cache_.begin());
  cache_.push_back(CacheEntry{key, std::chrono::steady_clock::now()});
}

std::uint64_t CredentialStore::CacheHits() const {
  platform::MutexLock lock(cacheMutex_);
  return cacheHits_;
}

bool CredentialStore::Check(std::string_view user, std::string_view password) const {
  if (users_.empty() || user.empty() || user.size() > kMaxUserLength ||
      password.size() > kMaxPasswordLength) {
    return false;
  }
  // crypt(3) takes a C string: a password with a NUL in it could only match a shorter one.
  if (password.find('\0') != std::string_view::npos) return false;
  const auto found = std::find_if(users_.begin(), users_.end(),
                                  [&](const UserConfig& entry) { return entry.name == user; });
  const CacheKey key = KeyOf(user, password);
  if (found != users_.end() && Remembered(key)) return true;
  const std::string phrase(password);
  if (found == users_.end()) {
    // Hash all the same, with a known user's method, so that the answer for an unknown name
    // takes as long as for a wrong password.
    (void)Hash(phrase, users_.front().passwordHash);
    return false;
  }
  const std::string computed = Hash(phrase, found->passwordHash);
  if (computed.empty() || !SameInConstantTime(computed, found->passwordHash)) return false;
  Remember(key);
  return true;
}

bool CredentialStore::CheckBasic(std::string_view authorization, std::string* user) const {
  if (user != nullptr) user->clear();
  if (authorization.size() > kMaxAuthorizationLength) return false;
  // "Basic" 1*SP token68, optional spaces around the whole.
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  while (!authorization.empty() && authorization.back() == ' ') authorization.remove_suffix(1);
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  if (!EqualsIgnoringCase(authorization.substr(0, space), "Basic")) return false;
  std::string_view token = authorization.substr(space);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  if (!IsStrictBase64(token)) return false;

  gsize decodedLength = 0;
  const std::string encoded(token);
  guchar* decoded = g_base64_decode(encoded.c_str(), &decodedLength);
  std::string pair(reinterpret_cast<const char*>(decoded), decodedLength);
  g_free(decoded);
  const std::size_t colon = pair.find(':');
  bool valid = colon != std::string::npos && colon > 0;
  if (valid) {
    const std::string_view name(pair.data(), colon);
    // A name is shown in the log: no control characters, no NUL.
    valid = name.size() <= kMaxUserLength && std::none_of(name.begin(), name.end(), [](char c) {
              return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            });
  }
  bool accepted = false;
  if (valid) {
    const std::string_view name(pair.data(), colon);
    if (user != nullptr) user->assign(name);
    accepted = Check(name, std::string_view(pair).substr(colon + 1));
  }
  // The decoded pair holds the password.
  std::fill(pair.begin(), pair.end(), '\0');
  return accepted;
}

}  // namespace kavrel::gateway
