// gateway/auth/LoginSessions.cpp - see LoginSessions.h.
#include "auth/LoginSessions.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "auth/Credentials.h"
#include "common/Random.h"

namespace kavrel::gateway {

namespace {

using platform::MutexLock;

}  // namespace

LoginSessions::LoginSessions() { FillRandom(hmacKey_.data(), hmacKey_.size()); }

LoginSessions::Key LoginSessions::KeyOf(std::string_view token) const {
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, hmacKey_.data(), hmacKey_.size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(token.data()),
                static_cast<gssize>(token.size()));
  Key key{};
  gsize length = key.size();
  g_hmac_get_digest(hmac, key.data(), &length);
  g_hmac_unref(hmac);
  return key;
}

std::string LoginSessions::Begin(const std::string& user, Clock::time_point now) {
  std::string token = RandomHex(32);
  const Key key = KeyOf(token);
  MutexLock lock(mutex_);
  // Expired sessions go first, then the least recently used while the table is full.
  std::erase_if(sessions_, [&](const auto& entry) {
    return now - entry.second.lastUse > kIdleLifetime || now - entry.second.begun > kMaxLifetime;
  });
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    sessions_.erase(oldest);
  }
  sessions_[key] = Session{user, now, now};
  return token;
}

bool LoginSessions::Check(std::string_view token, std::string* user, Clock::time_point now) {
  // A token is 64 hex digits; anything else is not looked up.
  if (token.size() != 64 ||
      !std::all_of(token.begin(), token.end(), [](char c) { return g_ascii_isxdigit(c); })) {
    return false;
  }
  const Key key = KeyOf(token);
  MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  if (now - it->second.lastUse > kIdleLifetime || now - it->second.begun > kMaxLifetime) {
    sessions_.erase(it);
    return false;
  }
  it->second.lastUse = now;
  if (user != nullptr) *user = it->second.user;
  return true;
}

void LoginSessions::End(std::string_view token) {
  const Key key = KeyOf(token);
  MutexLock lock(mutex_);
  sessions_.erase(key);
}

std::size_t LoginSessions::Count() const {
  MutexLock lock(mutex_);
  return sessions_.size();
}

std::string LoginSessions::TokenFromCookies(std::string_view cookies) {
  const std::string_view name = kSessionCookie;
  while (!cookies.empty()) {
    const std::size_t end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    cookies = end == std::string_view::npos ? std::string_view{} : cookies.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
  }
  return "";
}

}  // namespace kavrel::gateway
