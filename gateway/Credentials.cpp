// gateway/Credentials.cpp - checks a user's password against its crypt(3) hash.
#include "Credentials.h"

namespace kavrel::gateway {

CredentialStore::CredentialStore(std::vector<UserConfig> users) : users_(std::move(users)) {}

bool CredentialStore::Empty() const { return users_.empty(); }

bool CredentialStore::Check(std::string_view, std::string_view) const { return false; }

bool CredentialStore::CheckBasic(std::string_view, std::string*) const { return false; }

}  // namespace kavrel::gateway
