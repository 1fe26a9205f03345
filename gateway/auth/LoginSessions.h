// gateway/auth/LoginSessions.h - the browser page's logins: a session token per successful login,
// carried back by the browser as a cookie.
//
// A page cannot put Basic credentials on a WebSocket, an <img> or a <video>, so the page logs in
// once (POST /api/login with the user and password, checked by the CredentialStore) and the
// gateway answers with a cookie holding a token: 32 bytes from the system's random source, in
// hex. The HTTP side accepts a request that carries a live token as it accepts valid Basic
// credentials. A token lives kIdleLifetime after its last use and kMaxLifetime at most; at most
// kMaxSessions live at once (the least recently used goes first). Only an HMAC of each token is
// kept, so that the table holds nothing a reader of the process's memory could present.
//
// Any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace kavrel::gateway {

inline constexpr const char* kSessionCookie = "kavrel_session";

class LoginSessions {
 public:
  static constexpr std::chrono::hours kIdleLifetime{12};
  static constexpr std::chrono::hours kMaxLifetime{7 * 24};
  static constexpr std::size_t kMaxSessions = 256;
  using Clock = std::chrono::steady_clock;

  LoginSessions();
  // A new token for user.
  std::string Begin(const std::string& user, Clock::time_point now = Clock::now());
  // Whether token is live (and then its user in *user); a use counts as activity.
  bool Check(std::string_view token, std::string* user, Clock::time_point now = Clock::now());
  void End(std::string_view token);
  std::size_t Count() const;

  // The token in a Cookie header's value ("a=b; kavrel_session=TOKEN"), or "".
  static std::string TokenFromCookies(std::string_view cookies);

 private:
  using Key = std::array<std::uint8_t, 32>;
  struct Session {
    std::string user;
    Clock::time_point begun;
    Clock::time_point lastUse;
  };
  Key KeyOf(std::string_view token) const;

  std::array<std::uint8_t, 32> hmacKey_{};  // drawn once in the constructor, then only read
  mutable platform::Mutex mutex_;
  std::map<Key, Session> sessions_ KAVREL_GUARDED_BY(mutex_);
};

}  // namespace kavrel::gateway
