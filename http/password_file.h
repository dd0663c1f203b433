// The password file: lines of user:hash[:rights], the hashes those of the system's crypt
// library (libxcrypt: yescrypt, SHA-512 crypt, bcrypt), and checking a password against a
// hash. Parsing is a pure step; the crypt library is optional at build time, and without it
// nothing can be checked or hashed (PasswordHashingBuiltIn says so).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What a user may do; a line without rights may do both.
enum : uint8_t {
  kRightRead = 1,    // GET, HEAD and every other request that is not an upload
  kRightUpload = 2,  // POST
  kRightsAll = kRightRead | kRightUpload,
};

struct PasswordEntry {
  std::string user;
  std::string hash;
  uint8_t rights = kRightsAll;
};

// Reads the lines of `text` into `entries`: "user:hash", "user:hash:read" or
// "user:hash:upload"; blank lines and lines starting with "#" are passed over, a CR before
// the line feed is dropped. The first line that is none of these (its number from 1) goes to
// `bad_line` and is passed over too; 0 when every line was read. A hash must be one the crypt
// library takes and does not call weak (a password written in clear is not a hash); a user
// named twice keeps the first line.
void ParsePasswordFile(std::string_view text, std::vector<PasswordEntry>& entries, int& bad_line);

// Whether this build has the crypt library.
bool PasswordHashingBuiltIn();

// Hashes and checks passwords; it owns the crypt library's work area (32 KiB), made once.
// One thread at a time.
class PasswordChecker {
 public:
  PasswordChecker();
  ~PasswordChecker();
  PasswordChecker(const PasswordChecker&) = delete;
  PasswordChecker& operator=(const PasswordChecker&) = delete;

  // Whether `password` hashes to `hash` with the hash's own method and salt; the result is
  // compared in constant time. False without the crypt library. Takes as long as the method
  // asks (about 20 ms for yescrypt's default cost): call it once per credential, not per
  // request.
  bool Matches(std::string_view password, const std::string& hash);
  // A new hash of `password` with a fresh salt from the system's random source: yescrypt
  // where the library has it, SHA-512 crypt otherwise; empty when neither can be made.
  std::string Hash(std::string_view password);

 private:
  struct WorkArea;
  std::unique_ptr<WorkArea> area_;
};
