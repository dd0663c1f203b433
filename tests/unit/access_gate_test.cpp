// Who may come in, without a socket: Basic credentials as clients send them, the password
// file's lines, the failed attempts per client and the kept credentials with their bounds,
// and the gate over a real password file that changes, with the clock given by the test.
#include "http/access_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/basic_credentials.h"
#include "http/failed_attempts.h"
#include "http/password_file.h"
#include "tests/support/passwords.h"
#include "tests/support/test_server.h"

namespace {

using wyrtest::Basic;
using wyrtest::Base64;

ClientTable::Key Client(const std::string& text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) ADD_FAILURE() << text;
  return ClientTable::KeyOf(address);
}

TEST(BasicCredentials, TokensDecodeIntoUserAndPassword) {
  struct Case {
    std::string authorization;
    bool ok;
    std::string user;
    std::string password;
  } cases[] = {
      {"Basic " + Base64("ann:open sesame"), true, "ann", "open sesame"},
      {"basic   " + Base64("ann:a:b") + "  ", true, "ann", "a:b"},  // scheme in any case; ":" in a password
      {"BASIC " + Base64("ann:"), true, "ann", ""},
      {"Basic YW5uOng", true, "ann", "x"},  // padding left out
      {"Basic " + Base64("\xC3\xA9mile:\xC3\xA9t\xC3\xA9"), true, "\xC3\xA9mile", "\xC3\xA9t\xC3\xA9"},
      {"Basic " + Base64(":x"), false, "", ""},     // no user
      {"Basic " + Base64("annx"), false, "", ""},   // no ":"
      {"Basic YW5uOng*", false, "", ""},            // not base64
      {"Basic YW5uOng===", false, "", ""},          // padding where none fits
      {"Basic", false, "", ""},
      {"Bearer " + Base64("ann:x"), false, "", ""},
      {"Basicx " + Base64("ann:x"), false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    BasicCredentials credentials;
    const std::string_view token = BasicToken(c.authorization);
    EXPECT_EQ(!token.empty() && DecodeBasicToken(token, credentials), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(credentials.user, c.user);
    EXPECT_EQ(credentials.password, c.password);
  }
  EXPECT_TRUE(EqualInConstantTime("secret", "secret"));
  EXPECT_TRUE(EqualInConstantTime("", ""));
  for (const char* other : {"secreT", "secre", "secrets", "", "xecret"}) EXPECT_FALSE(EqualInConstantTime("secret", other));
  EXPECT_FALSE(EqualInConstantTime("", "x"));
}

TEST(PasswordFile, LinesAndWhatIsRefused) {
  if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
  const std::string hash = "$6$XZ3OWKbXdGB2M4lY$YN7v.CCgaGcoAycHUt8Dcl4vGwfN1I8VmYkHpm3DpkEXjP/mJ7W/TM80YDSnYZsbN3Gx06eTJ/Ii5Rv7OihI1.";
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> users;  // "user rights"
    int bad_line;
  } cases[] = {
      {"three users", wyrtest::kPasswordFile, {"ann 3", "rob 1", "ula 2"}, 0},
      {"CR LF, no last line feed", "ann:" + hash + "\r\n#\r\nbob:" + hash + ":read", {"ann 3", "bob 1"}, 0},
      {"a user named twice keeps the first", "ann:" + hash + ":read\nann:" + hash + "\n", {"ann 1"}, 0},
      {"a password in clear", "ann:secret\nbob:" + hash + "\n", {"bob 3"}, 1},
      {"DES, too weak", "ann:" + hash + "\nbob:abJnggxhB/yWI\n", {"ann 3"}, 2},
      {"unknown rights", "ann:" + hash + ":write\n", {}, 1},
      {"rights written twice", "ann:" + hash + ":read:upload\n", {}, 1},
      {"no hash", "ann\nann:\n", {}, 1},
      {"no user", ":" + hash + "\n", {}, 1},
      {"a control byte in the user", "a\tb:" + hash + "\n", {}, 1},
      {"only comments", "# nobody\n\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<PasswordEntry> entries;
    int bad_line = -1;
    ParsePasswordFile(c.text, entries, bad_line);
    std::vector<std::string> users;
    for (const PasswordEntry& e : entries) users.push_back(e.user + " " + std::to_string(e.rights));
    EXPECT_EQ(users, c.users);
    EXPECT_EQ(bad_line, c.bad_line);
  }
}

TEST(PasswordFile, HashesMadeHereAreCheckedHere) {
  if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
  PasswordChecker checker;
  const std::string hash = checker.Hash("p\xC3\xA4ss word");
  EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
  EXPECT_NE(checker.Hash("p\xC3\xA4ss word"), hash);  // a fresh salt each time
  EXPECT_TRUE(checker.Matches("p\xC3\xA4ss word", hash));
  for (std::string_view other : {"p\xC3\xA4ss wor", "P\xC3\xA4ss word", "", "p\xC3\xA4ss word\n"}) {
    EXPECT_FALSE(checker.Matches(other, hash)) << other;
  }
  // A NUL cuts nothing short: what follows it is part of the password, which then matches
  // no hash at all.
  EXPECT_FALSE(checker.Matches(std::string_view("p\xC3\xA4ss word\0x", 12), hash));
  EXPECT_FALSE(checker.Matches("anything", "not a hash"));
}

TEST(FailedAttempts, EachFailureDoublesTheWaitUpToTheLongest) {
  FailedAttempts attempts;
  const ClientTable::Key client = Client("2001:db8::1");
  int64_t now = 1'000'000;
  EXPECT_FALSE(attempts.MustWait(client, now));
  int64_t expected = kFirstWaitMs;
  for (int failure = 1; failure <= 8; ++failure) {
    SCOPED_TRACE(failure);
    attempts.Failed(client, now);
    EXPECT_TRUE(attempts.MustWait(client, now + expected - 1));
    EXPECT_TRUE(attempts.MustWait(Client("2001:db8::ffff"), now));  // the same /64
    EXPECT_FALSE(attempts.MustWait(Client("2001:db8:0:1::1"), now));
    EXPECT_FALSE(attempts.MustWait(client, now + expected));
    now += expected;
    expected = std::min(expected * 2, kLongestWaitMs);
  }
  EXPECT_EQ(expected, kLongestWaitMs);
  // Long after its last failure a client starts again from the first wait.
  now += kForgetFailuresMs;
  attempts.Failed(client, now);
  EXPECT_FALSE(attempts.MustWait(client, now + kFirstWaitMs));
  // Getting in forgets the failures.
  attempts.Failed(client, now + kFirstWaitMs);
  attempts.Succeeded(client);
  EXPECT_FALSE(attempts.MustWait(client, now + kFirstWaitMs));
  EXPECT_EQ(attempts.size(), 0u);
}

TEST(FailedAttempts, TheTableKeepsTheClientsOfTheLatestFailures) {
  FailedAttempts attempts(3);
  const int64_t now = 1'000'000;
  const auto client = [](int i) { return Client("2001:db8:" + std::to_string(i) + "::1"); };
  for (int i = 0; i < 3; ++i) attempts.Failed(client(i), now + i);
  attempts.Failed(client(0), now + 3);  // its failure is now the latest
  attempts.Failed(client(3), now + 4);  // takes the place of client 1, the oldest
  EXPECT_EQ(attempts.size(), 3u);
  EXPECT_TRUE(attempts.MustWait(client(0), now + 5));
  EXPECT_FALSE(attempts.MustWait(client(1), now + 5));
  EXPECT_TRUE(attempts.MustWait(client(2), now + 5));
  EXPECT_TRUE(attempts.MustWait(client(3), now + 5));
  for (int i = 4; i < 1000; ++i) attempts.Failed(client(i), now + i);
  EXPECT_EQ(attempts.size(), 3u);
}

TEST(CredentialCache, KeepsForABoundedTimeAndCount) {
  CredentialCache cache;
  const int64_t now = 1'000'000;
  cache.Add("token-a", kRightRead, now);
  EXPECT_EQ(cache.Find("token-a", now + kCredentialCacheMs - 1), kRightRead);
  EXPECT_EQ(cache.Find("token-a", now + kCredentialCacheMs), 0);
  EXPECT_EQ(cache.Find("token-", now), 0);
  EXPECT_EQ(cache.Find("token-ab", now), 0);
  // Added again, it is kept once, from then on.
  cache.Add("token-a", kRightsAll, now + 10);
  EXPECT_EQ(cache.Find("token-a", now + 10 + kCredentialCacheMs - 1), kRightsAll);
  // Full, the oldest gives way.
  for (size_t i = 0; i < kCachedCredentials; ++i) cache.Add("t" + std::to_string(i), kRightUpload, now + 20 + static_cast<int64_t>(i));
  EXPECT_EQ(cache.Find("token-a", now + 100), 0);
  for (size_t i = 0; i < kCachedCredentials; ++i) EXPECT_EQ(cache.Find("t" + std::to_string(i), now + 100), kRightUpload);
  cache.Add(std::string(kLongestCachedToken + 1, 'x'), kRightRead, now);
  EXPECT_EQ(cache.Find(std::string(kLongestCachedToken + 1, 'x'), now), 0);
  cache.Clear();
  EXPECT_EQ(cache.Find("t0", now + 100), 0);
}

class AccessGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
    file = dir.Write("users", wyrtest::kPasswordFile);
  }
  AccessVerdict Get(AccessGate& gate, const std::string& authorization, const std::string& client = "2001:db8::1") {
    return gate.Check("GET", authorization, Client(client), now);
  }

  wyrtest::TempDir dir;
  std::string file;
  int64_t now = 1'000'000;
};

TEST_F(AccessGateTest, LoadSaysWhatKeepsAFileFromBeingUsed) {
  struct Case {
    const char* label;
    std::string path;
    AccessGate::Loaded loaded;
    int detail;
  } cases[] = {
      {"three users", file, AccessGate::Loaded::kOk, 0},
      {"missing", dir.path() + "/missing", AccessGate::Loaded::kCannotRead, ENOENT},
      {"a folder", dir.path(), AccessGate::Loaded::kCannotRead, EISDIR},
      {"a bad second line", dir.Write("bad", std::string("# x\nann:secret\n")), AccessGate::Loaded::kBadLine, 2},
      {"nobody", dir.Write("nobody", "# none yet\n"), AccessGate::Loaded::kNoUsers, 0},
      {"too large", dir.Write("large", std::string(kLargestPasswordFile + 1, '#')), AccessGate::Loaded::kCannotRead,
       EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AccessGate gate(c.path, AccessMode::kEverything, "wyr");
    int detail = -1;
    EXPECT_EQ(gate.Load(detail), c.loaded);
    EXPECT_EQ(detail, c.detail);
    // A gate whose file cannot be used lets nobody in.
    EXPECT_EQ(Get(gate, Basic("ann", wyrtest::kAnnPassword)),
              c.loaded == AccessGate::Loaded::kOk ? AccessVerdict::kAllowed : AccessVerdict::kUnauthorized);
  }
}

TEST_F(AccessGateTest, AChangedFileIsReadAgainAndDropsWhatWasVerified) {
  AccessGate gate(file, AccessMode::kEverything, "wyr");
  int detail = 0;
  ASSERT_EQ(gate.Load(detail), AccessGate::Loaded::kOk);
  const std::string old_password = Basic("ann", wyrtest::kAnnPassword);
  const std::string new_password = Basic("ann", wyrtest::kAnnNewPassword);
  EXPECT_EQ(Get(gate, old_password), AccessVerdict::kAllowed);
  dir.Write("users", std::string(wyrtest::kAnnNewLine) + "rob:x\n");  // rob's line is passed over
  // Looked at again once a second at most.
  now += kPasswordFileRecheckMs - 1;
  EXPECT_EQ(Get(gate, old_password), AccessVerdict::kAllowed);
  now += 1;
  EXPECT_EQ(Get(gate, old_password), AccessVerdict::kUnauthorized);
  EXPECT_EQ(Get(gate, new_password, "2001:db8:0:1::1"), AccessVerdict::kAllowed);
  EXPECT_EQ(Get(gate, Basic("rob", wyrtest::kRobPassword), "2001:db8:0:2::1"), AccessVerdict::kUnauthorized);
  // A file that goes lets nobody in, those verified before included, until it is back.
  ASSERT_EQ(unlink(file.c_str()), 0);
  now += kPasswordFileRecheckMs;
  EXPECT_EQ(Get(gate, new_password, "2001:db8:0:1::1"), AccessVerdict::kUnauthorized);
  dir.Write("users", wyrtest::kPasswordFile);
  now += kPasswordFileRecheckMs;
  EXPECT_EQ(Get(gate, old_password, "2001:db8:0:3::1"), AccessVerdict::kAllowed);
}

TEST_F(AccessGateTest, AFailureMakesThatClientWaitAndNoOtherOne) {
  AccessGate gate(file, AccessMode::kEverything, "wyr");
  int detail = 0;
  ASSERT_EQ(gate.Load(detail), AccessGate::Loaded::kOk);
  const std::string right = Basic("ann", wyrtest::kAnnPassword);
  // A wrong password and an unknown user alike; each time with a credential not verified
  // before, since one that was is no attempt.
  struct Attempt {
    std::string wrong;
    std::string other;
    AccessVerdict other_verdict;
  } attempts[] = {
      {Basic("ann", "open sesame!"), Basic("rob", wyrtest::kRobPassword), AccessVerdict::kAllowed},
      {Basic("nobody", wyrtest::kAnnPassword), Basic("ula", wyrtest::kUlaPassword), AccessVerdict::kForbidden},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.wrong);
    EXPECT_EQ(Get(gate, a.wrong), AccessVerdict::kUnauthorized);
    // The right password, too early: refused unlooked at; another client is looked at.
    now += kFirstWaitMs - 1;
    EXPECT_EQ(Get(gate, a.other), AccessVerdict::kUnauthorized);
    EXPECT_EQ(Get(gate, a.other, "2001:db8:0:1::1"), a.other_verdict);
    now += 1;
    EXPECT_EQ(Get(gate, right), AccessVerdict::kAllowed);
    now += kFirstWaitMs;
  }
  // A credential verified already is no attempt: it passes while its client waits.
  EXPECT_EQ(Get(gate, Basic("ula", "wrong")), AccessVerdict::kUnauthorized);
  EXPECT_EQ(Get(gate, right), AccessVerdict::kAllowed);
  // No credentials is no attempt either: a browser's first request makes nobody wait.
  now += kLongestWaitMs;
  EXPECT_EQ(Get(gate, ""), AccessVerdict::kUnauthorized);
  EXPECT_EQ(Get(gate, "Bearer abc"), AccessVerdict::kUnauthorized);
  EXPECT_EQ(Get(gate, Basic("rob", wyrtest::kRobPassword), "2001:db8::1"), AccessVerdict::kAllowed);
}

}  // namespace
