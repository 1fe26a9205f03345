// tests/gateway/credentials_test.cpp - CredentialStore: crypt(3) hashes of three methods, the
// strict reading of "Basic" headers, the cache of verified credentials, the empty store.
#include "auth/Credentials.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::gateway {
namespace {

// Made with libcrypt's own yescrypt ("$y$", as mkpasswd does) and with `openssl passwd -6` and
// `-5 -salt saltsalt`: independent of the code under test.
constexpr const char* kAlicePassword = "correct horse";
constexpr const char* kAliceHash =
    "$y$j9T$Fq6vu6JqiPfjmoKK.1ZYl/$Jx7o9ZJ/iHuydIrRLwv5CBr26ozipDS7cxCumc08sM0";
constexpr const char* kBobPassword = "open sesame";
constexpr const char* kBobHash =
    "$6$saltsalt$e/5XKibXPLqVcfjpD.ouauaJrAOL5V0uo80Lt7n7EbRdRiCx3HbQ90yjOHr.G0T.mx79PEMRy8nmtr0qS"
    "YhQp1";
// A colon and UTF-8 in the password: Basic splits at the first colon only.
constexpr const char* kCarolPassword = "p\xc3\xa4ssw\xc3\xb6rd:x";
constexpr const char* kCarolHash = "$5$saltsalt$Qyf/nqPWs9YoZ4qy79VA6W.R0BbGk1vQXNO2nJOIKK7";

CredentialStore MakeStore() {
  return CredentialStore({{"alice", kAliceHash},
                          {"bob", kBobHash},
                          {"carol", kCarolHash},
                          {"dave", "not-a-crypt-hash"},
                          {"erin", ""}});
}

std::string Basic(const std::string& pair) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  std::string header = std::string("Basic ") + encoded;
  g_free(encoded);
  return header;
}

TEST(CredentialStore, ChecksEachHashMethod) {
  const CredentialStore store = MakeStore();
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"yescrypt right", "alice", kAlicePassword, true},
      {"yescrypt wrong", "alice", "correct horse ", false},
      {"sha512crypt right", "bob", kBobPassword, true},
      {"sha512crypt wrong", "bob", "open sesamE", false},
      {"sha256crypt right", "carol", kCarolPassword, true},
      {"sha256crypt prefix only", "carol", "p\xc3\xa4ssw\xc3\xb6rd", false},
      {"another user's password", "bob", kAlicePassword, false},
      {"unknown user", "mallory", kAlicePassword, false},
      {"user name differs in case", "Alice", kAlicePassword, false},
      {"empty user", "", kAlicePassword, false},
      {"empty password", "alice", "", false},
      {"hash libcrypt cannot read", "dave", "not-a-crypt-hash", false},
      {"empty hash", "erin", "", false},
      {"NUL cuts no password short", "alice", std::string(kAlicePassword) + '\0' + "x", false},
      {"overlong password", "alice", std::string(CredentialStore::kMaxPasswordLength + 1, 'a'),
       false},
      {"overlong user", std::string(CredentialStore::kMaxUserLength + 1, 'a'), "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.Check(c.user, c.password), c.accepted) << c.name;
    // Asked again (the second time a right one comes from the cache): the same answer.
    EXPECT_EQ(store.Check(c.user, c.password), c.accepted) << c.name << " (again)";
  }
}

TEST(CredentialStore, ReadsBasicHeadersStrictly) {
  const CredentialStore store = MakeStore();
  const std::string alice = Basic(std::string("alice:") + kAlicePassword);
  const std::string aliceToken = alice.substr(6);
  struct Case {
    const char* name;
    std::string header;
    bool accepted;
    const char* user;  // what *user holds afterwards
  };
  const Case cases[] = {
      {"right", alice, true, "alice"},
      {"scheme in lower case", "basic " + aliceToken, true, "alice"},
      {"spaces around", "  Basic   " + aliceToken + "  ", true, "alice"},
      {"colon in the password", Basic(std::string("carol:") + kCarolPassword), true, "carol"},
      {"wrong password names the user", Basic("alice:guess"), false, "alice"},
      {"unknown user", Basic(std::string("mallory:") + kAlicePassword), false, "mallory"},
      {"empty", "", false, ""},
      {"scheme only", "Basic", false, ""},
      {"scheme and space", "Basic ", false, ""},
      {"other scheme", "Bearer " + aliceToken, false, ""},
      {"digest", "Digest username=\"alice\"", false, ""},
      {"no space", "Basic" + aliceToken, false, ""},
      {"padding missing", "Basic " + aliceToken.substr(0, aliceToken.find('=')), false, ""},
      {"character outside base64", "Basic " + aliceToken.substr(0, 4) + "*" + aliceToken.substr(5),
       false, ""},
      {"space inside the token", "Basic " + aliceToken.substr(0, 4) + " " + aliceToken.substr(4),
       false, ""},
      {"padding in the middle", "Basic YQ==YWxpY2U6", false, ""},
      {"no colon", Basic("alice"), false, ""},
      {"empty user", Basic(std::string(":") + kAlicePassword), false, ""},
      {"control character in the user", Basic("al\nice:x"), false, ""},
      {"NUL in the password", Basic(std::string("alice:") + kAlicePassword + '\0'), false, "alice"},
      {"binary garbage", Basic(std::string("\xff\xfe\x00\x01:", 5)), false, ""},
      {"overlong header", "Basic " + std::string(CredentialStore::kMaxAuthorizationLength, 'A'),
       false, ""},
  };
  for (const Case& c : cases) {
    std::string user = "stale";
    EXPECT_EQ(store.CheckBasic(c.header, &user), c.accepted) << c.name;
    EXPECT_EQ(user, c.user) << c.name;
    EXPECT_EQ(store.CheckBasic(c.header, nullptr), c.accepted) << c.name << " (no user out)";
  }
}

TEST(CredentialStore, EmptyStoreAcceptsNothing) {
  const CredentialStore store({});
  EXPECT_TRUE(store.Empty());
  EXPECT_FALSE(store.Check("alice", kAlicePassword));
  std::string user;
  EXPECT_FALSE(store.CheckBasic(Basic(std::string("alice:") + kAlicePassword), &user));
  EXPECT_FALSE(MakeStore().Empty());
}

TEST(CredentialStore, CacheRemembersOnlyWhatWasVerified) {
  const CredentialStore store = MakeStore();
  EXPECT_TRUE(store.Check("alice", kAlicePassword));
  EXPECT_EQ(store.CacheHits(), 0u);
  EXPECT_TRUE(store.Check("alice", kAlicePassword));
  EXPECT_EQ(store.CacheHits(), 1u);
  // A wrong password, another user with this password, and the pair shifted at the border
  // ("alic", "e" + password) are not answered from the entry.
  EXPECT_FALSE(store.Check("alice", "correct horsf"));
  EXPECT_FALSE(store.Check("bob", kAlicePassword));
  EXPECT_FALSE(store.Check("alic", std::string("e") + kAlicePassword));
  EXPECT_EQ(store.CacheHits(), 1u);
  // Failures are never remembered.
  EXPECT_FALSE(store.Check("bob", "guess"));
  EXPECT_FALSE(store.Check("bob", "guess"));
  EXPECT_EQ(store.CacheHits(), 1u);
  // More verified pairs than the cache holds push the oldest out, the size stays bounded: after
  // kCacheEntries other pairs alice's is verified anew (no hit).
  std::vector<UserConfig> many;
  for (std::size_t i = 0; i <= CredentialStore::kCacheEntries; ++i) {
    many.push_back({"u" + std::to_string(i), kBobHash});
  }
  const CredentialStore big(many);
  for (std::size_t i = 0; i <= CredentialStore::kCacheEntries; ++i) {
    ASSERT_TRUE(big.Check("u" + std::to_string(i), kBobPassword));
  }
  EXPECT_TRUE(big.Check("u0", kBobPassword));  // pushed out: hashed again
  EXPECT_EQ(big.CacheHits(), 0u);
  EXPECT_TRUE(big.Check("u0", kBobPassword));  // now remembered again
  EXPECT_EQ(big.CacheHits(), 1u);
}

TEST(CredentialStore, ChecksFromManyThreadsAgree) {
  const CredentialStore store = MakeStore();
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool right = (i + t) % 2 == 0;
        if (store.Check("bob", right ? kBobPassword : "nope") != right) ++wrongAnswers;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
}

}  // namespace
}  // namespace kavrel::gateway
