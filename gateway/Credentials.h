// gateway/Credentials.h - the users of a gateway and the check of what a client presents.
//
// Passwords are kept only as crypt(3) hashes from the configuration. A check never logs or keeps
// the password it was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "GatewayConfig.h"

namespace kavrel::gateway {

class CredentialStore {
 public:
  explicit CredentialStore(std::vector<UserConfig> users);
  // No users configured: nothing is asked.
  bool Empty() const;
  bool Check(std::string_view user, std::string_view password) const;
  // An HTTP or RTSP "Authorization: Basic ..." value; sets *user on success.
  bool CheckBasic(std::string_view authorization, std::string* user) const;

 private:
  std::vector<UserConfig> users_;
};

}  // namespace kavrel::gateway
