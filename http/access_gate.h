// AccessGate: who may come in. With a password file, every request (or only every upload)
// must carry the HTTP Basic credentials of a user with the right for it; the exchange asks
// the gate once its head is complete, before any of a body is stored, and answers 401 or 403
// itself.
//
// A crypt hash takes milliseconds, so a credential that passed is kept (CredentialCache) and
// the next requests that carry it cost a comparison; a client that failed has its next
// attempts refused unlooked at for a while (FailedAttempts). The file is read again when it
// changes (it is looked at once a second at most), and a change drops every kept credential.
// No password, hash or credential leaves the gate. Used on the loop's thread; the settings
// snapshots of a server share one gate.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_table.h"
#include "http/failed_attempts.h"
#include "http/password_file.h"

// How long a verified credential is taken without hashing it again, how many are kept, and
// the longest one kept (a longer one is checked every time).
constexpr int64_t kCredentialCacheMs = 5 * 60 * 1000;
constexpr size_t kCachedCredentials = 32;
constexpr size_t kLongestCachedToken = 512;
// The password file is looked at for a change at most this often.
constexpr int64_t kPasswordFileRecheckMs = 1000;
// A larger password file is refused.
constexpr off_t kLargestPasswordFile = 1 << 20;

// Credentials that passed, by their token as the Authorization header carries it, with the
// rights of their user. Looking one up compares every entry in constant time, found or not.
class CredentialCache {
 public:
  // The rights kept for `token` if it passed within kCredentialCacheMs before `now_ms`;
  // 0 when it is not kept.
  uint8_t Find(std::string_view token, int64_t now_ms) const;
  // Keeps `token` from `now_ms` on, in the place of the oldest when all are taken.
  void Add(std::string_view token, uint8_t rights, int64_t now_ms);
  // Forgets (and wipes) every token.
  void Clear();
  ~CredentialCache() { Clear(); }

 private:
  struct Entry {
    std::string token;
    uint8_t rights = 0;
    int64_t verified_ms = 0;
  };
  std::array<Entry, kCachedCredentials> entries_{};
};

enum class AccessMode : uint8_t {
  kEverything,   // every request needs a user's credentials
  kUploadsOnly,  // anyone may read; an upload needs a user's credentials
};

enum class AccessVerdict : uint8_t {
  kAllowed,
  kUnauthorized,  // no credentials, or not those of a user: 401 with the challenge
  kForbidden,     // a user without the right for the request: 403
};

class AccessGate {
 public:
  enum class Loaded : uint8_t { kOk, kNotBuiltIn, kCannotRead, kBadLine, kNoUsers };

  // Asks for the users of `password_file` (its path, read by Load); `realm` must be a text
  // that may stand between the quotes of the challenge (no control byte, quote or backslash).
  AccessGate(std::string password_file, AccessMode mode, std::string_view realm);

  // Reads the password file now. kOk, or what keeps it from being used: no crypt library,
  // a file that cannot be read (the errno in `detail`), a line that is not user:hash[:rights]
  // (its number in `detail`), or no user at all.
  Loaded Load(int& detail);

  // Whether the request with `method` and the Authorization header value `authorization`
  // (empty: none) from `client` may be answered, at `now_ms` (TimeLimits::Now()). A POST
  // needs the upload right, anything else the read right.
  AccessVerdict Check(std::string_view method, std::string_view authorization, const ClientTable::Key& client,
                      int64_t now_ms);

  // The WWW-Authenticate value of a 401: Basic realm="...", charset="UTF-8".
  const std::string& challenge() const { return challenge_; }
  AccessMode mode() const { return mode_; }
  const std::string& password_file() const { return path_; }

 private:
  // What tells one version of the file from another.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
  };
  static Stamp StampOf(const std::string& path);
  static Stamp StampOf(const struct stat& st);  // of the file `st` describes
  // The file's text and its stamp; false with the errno in `error`.
  bool ReadFile(std::string& text, Stamp& stamp, int& error) const;
  void ReloadIfChanged(int64_t now_ms);
  // The rights of the user the token names when its password is theirs; 0 otherwise. Takes
  // one hash whether the user exists or not.
  uint8_t Verify(std::string_view token);

  std::string path_;
  AccessMode mode_;
  std::string challenge_;
  std::vector<PasswordEntry> entries_;
  Stamp stamp_;
  int64_t checked_ms_ = 0;
  PasswordChecker checker_;
  CredentialCache cache_;
  FailedAttempts failures_;
};
