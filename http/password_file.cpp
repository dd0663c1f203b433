// The password file's lines, and passwords through libxcrypt when the build has it.
#include "http/password_file.h"

#include <cstring>

#include "http/basic_credentials.h"

#ifdef WYR_HAVE_CRYPT
#include <crypt.h>
#endif

namespace {

bool HashAccepted(const std::string& hash) {
#ifdef WYR_HAVE_CRYPT
  // Legacy methods (DES, MD5) and hashes made too cheap are refused like a clear password.
  return !hash.empty() && hash[0] == '$' && crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
#else
  // Nothing can be checked; a line is still told apart from a password in clear.
  return hash.size() > 3 && hash[0] == '$';
#endif
}

bool UserAccepted(std::string_view user) {
  if (user.empty()) return false;
  for (char c : user) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void ParsePasswordFile(std::string_view text, std::vector<PasswordEntry>& entries, int& bad_line) {
  entries.clear();
  bad_line = 0;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    PasswordEntry entry;
    bool ok = first != std::string_view::npos;
    if (ok) {
      entry.user = line.substr(0, first);
      entry.hash = line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
      if (second != std::string_view::npos) {
        const std::string_view rights = line.substr(second + 1);
        if (rights == "read") {
          entry.rights = kRightRead;
        } else if (rights == "upload") {
          entry.rights = kRightUpload;
        } else {
          ok = false;
        }
      }
      ok = ok && UserAccepted(entry.user) && HashAccepted(entry.hash);
    }
    if (!ok) {
      if (bad_line == 0) bad_line = number;
      continue;
    }
    bool named = false;
    for (const PasswordEntry& e : entries) named = named || e.user == entry.user;
    if (!named) entries.push_back(std::move(entry));
  }
}

#ifdef WYR_HAVE_CRYPT

bool PasswordHashingBuiltIn() { return true; }

struct PasswordChecker::WorkArea {
  crypt_data data;
};

PasswordChecker::PasswordChecker() = default;

PasswordChecker::~PasswordChecker() {
  if (area_) explicit_bzero(area_.get(), sizeof *area_);
}

bool PasswordChecker::Matches(std::string_view password, const std::string& hash) {
  if (!area_) area_ = std::make_unique<WorkArea>();
  // The library takes a C string: a password with a NUL in it is cut there by no one, and
  // so can never match.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  memset(&area_->data, 0, sizeof area_->data);
  const char* result = crypt_rn(phrase.c_str(), hash.c_str(), &area_->data, sizeof area_->data);
  Wipe(phrase);
  // A failed crypt may give "*0" or "*1", never the hash.
  const bool match = result != nullptr && result[0] != '*' && EqualInConstantTime(result, hash);
  explicit_bzero(&area_->data, sizeof area_->data);
  return match;
}

std::string PasswordChecker::Hash(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return "";
  if (!area_) area_ = std::make_unique<WorkArea>();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source: the library reads the system's own.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr &&
      crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  std::string phrase(password);
  memset(&area_->data, 0, sizeof area_->data);
  const char* result = crypt_rn(phrase.c_str(), setting, &area_->data, sizeof area_->data);
  Wipe(phrase);
  std::string hash = result != nullptr && result[0] != '*' ? result : "";
  explicit_bzero(&area_->data, sizeof area_->data);
  return hash;
}

#else

bool PasswordHashingBuiltIn() { return false; }

struct PasswordChecker::WorkArea {};

PasswordChecker::PasswordChecker() = default;
PasswordChecker::~PasswordChecker() = default;

bool PasswordChecker::Matches(std::string_view, const std::string&) { return false; }
std::string PasswordChecker::Hash(std::string_view) { return ""; }

#endif
