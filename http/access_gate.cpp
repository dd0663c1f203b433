// The gate: the password file and its changes, the kept credentials, the failed attempts.
#include "http/access_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "http/basic_credentials.h"
#include "platform/ascii.h"

// Decides whether a request may be answered from its method and Authorization value. When
// credentials are needed, Check refreshes the users from the file, looks the token up among the
// kept ones, and pays for the hash in Verify only if that finds nothing and the client need not
// wait. A pass is then kept and a failure counted against the client. Rights of 0 mean "no"
// throughout: a free cache slot, an unknown user or a wrong password.
uint8_t CredentialCache::Find(std::string_view token, int64_t now_ms) const {
  uint8_t rights = 0;
  for (const Entry& entry : entries_) {
    // A hit does not renew the time: a token verified at 1000 is taken up to 300999 and hashed
    // again from 301000 on.
    const bool fresh = entry.rights != 0 && now_ms - entry.verified_ms < kCredentialCacheMs;
    // Every entry is compared: how long a lookup takes says nothing of which one matched.
    const bool same = EqualInConstantTime(entry.token, token);
    if (same && fresh) rights = entry.rights;
  }
  return rights;
}

void CredentialCache::Add(std::string_view token, uint8_t rights, int64_t now_ms) {
  if (token.size() > kLongestCachedToken) return;
  Entry* oldest = &entries_[0];
  for (Entry& entry : entries_) {
    // Slots fill from the front and are freed all together, so a token already kept is met before
    // the first free slot and never gets a second entry.
    if (entry.rights == 0 || EqualInConstantTime(entry.token, token)) {
      oldest = &entry;
      break;
    }
    if (entry.verified_ms < oldest->verified_ms) oldest = &entry;
  }
  // Wiped first, because a shorter token would overwrite only the start of the old one.
  Wipe(oldest->token);
  oldest->token.assign(token);
  oldest->rights = rights;
  oldest->verified_ms = now_ms;
}

void CredentialCache::Clear() {
  for (Entry& entry : entries_) {
    Wipe(entry.token);
    entry.rights = 0;
  }
}

bool AccessGate::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

AccessGate::AccessGate(std::string password_file, AccessMode mode, std::string_view realm)
    : path_(std::move(password_file)), mode_(mode) {
  challenge_ = "Basic realm=\"";
  challenge_ += realm;
  challenge_ += "\", charset=\"UTF-8\"";
}

AccessGate::Stamp AccessGate::StampOf(const std::string& path) {
  struct stat st {};
  // A missing file gives the same empty stamp that a failed ReadFile leaves, so a file that stays
  // away counts as unchanged.
  if (stat(path.c_str(), &st) != 0) return Stamp{};
  return StampOf(st);
}

AccessGate::Stamp AccessGate::StampOf(const struct stat& st) {
  Stamp stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

bool AccessGate::ReadFile(std::string& text, Stamp& stamp, int& error) const {
  text.clear();
  stamp = Stamp{};
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the stamp belongs to the file being read even if
  // another is renamed into its place. It is taken before the reading, so a later write can still
  // show as a change.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) error = errno;
  if (ok && !S_ISREG(st.st_mode)) {
    ok = false;
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (ok && st.st_size > kLargestPasswordFile) {
    ok = false;
    error = EFBIG;
  }
  char chunk[8192];
  while (ok) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      error = errno;
    } else if (n == 0) {
      break;
    } else {
      text.append(chunk, static_cast<size_t>(n));
      // The file may grow after fstat, so the limit is checked again on what was read: 1048576
      // bytes pass, one more gives EFBIG.
      if (text.size() > static_cast<size_t>(kLargestPasswordFile)) {
        ok = false;
        error = EFBIG;
      }
    }
  }
  close(fd);
  // A plain memset of a buffer that is not read again could be optimized away.
  explicit_bzero(chunk, sizeof chunk);
  if (!ok) {
    Wipe(text);
    return false;
  }
  stamp = StampOf(st);
  return true;
}

AccessGate::Loaded AccessGate::Load(int& detail) {
  detail = 0;
  // Emptied before anything can fail, so every early return leaves a gate that lets no user in.
  entries_.clear();
  cache_.Clear();
  if (!PasswordHashingBuiltIn()) return Loaded::kNotBuiltIn;
  std::string text;
  if (!ReadFile(text, stamp_, detail)) return Loaded::kCannotRead;
  int bad_line = 0;
  ParsePasswordFile(text, entries_, bad_line);
  Wipe(text);
  if (bad_line != 0) {
    // One bad line rejects the whole file here, unlike in ReloadIfChanged, which keeps the good
    // lines.
    entries_.clear();
    detail = bad_line;
    return Loaded::kBadLine;
  }
  if (entries_.empty()) return Loaded::kNoUsers;
  return Loaded::kOk;
}

void AccessGate::ReloadIfChanged(int64_t now_ms) {
  // 0 means never looked. After a look at 5000, a call at 5999 returns and one at 6000 looks
  // again.
  if (now_ms - checked_ms_ < kPasswordFileRecheckMs && checked_ms_ != 0) return;
  checked_ms_ = now_ms;
  if (StampOf(path_) == stamp_) return;
  // Whatever the new file holds, nothing let in by the old one is taken on trust any more.
  cache_.Clear();
  entries_.clear();
  std::string text;
  int error = 0;
  // A file gone or unreadable lets nobody in until it is back; a line that cannot be read
  // is passed over (an editor may be writing it).
  if (!ReadFile(text, stamp_, error)) return;
  int bad_line = 0;
  ParsePasswordFile(text, entries_, bad_line);
  Wipe(text);
}

uint8_t AccessGate::Verify(std::string_view token) {
  BasicCredentials credentials;
  // The empty check also protects entries_.front() below.
  if (entries_.empty() || !DecodeBasicToken(token, credentials)) return 0;
  const PasswordEntry* found = nullptr;
  for (const PasswordEntry& entry : entries_) {
    // The comparison stands before the null test so that it runs for every entry; of two lines
    // with the same user, the first counts.
    if (EqualInConstantTime(entry.user, credentials.user) && found == nullptr) found = &entry;
  }
  // An unknown user costs the same hash as a known one, against a hash that is not theirs.
  const bool match = checker_.Matches(credentials.password, found != nullptr ? found->hash : entries_.front().hash);
  // A match alone is not enough: an unknown user's password may happen to fit the first entry's
  // hash.
  return found != nullptr && match ? found->rights : 0;
}

AccessVerdict AccessGate::Check(std::string_view method, std::string_view authorization,
                                const ClientTable::Key& client, int64_t now_ms) {
  const bool upload = ascii::EqualsIgnoringCase(method, "POST");
  if (mode_ == AccessMode::kUploadsOnly && !upload) return AccessVerdict::kAllowed;
  // Must come before the cache lookup, or a credential kept from the old file could still pass.
  ReloadIfChanged(now_ms);
  const std::string_view token = BasicToken(authorization);
  // No credentials: a browser's first request, before it asks its user. Not an attempt.
  if (token.empty()) return AccessVerdict::kUnauthorized;
  uint8_t rights = cache_.Find(token, now_ms);
  if (rights == 0) {
    // Refused before the hash and without counting another failure. Kept credentials were tried
    // earlier, so they pass even while the client has to wait.
    if (failures_.MustWait(client, now_ms)) return AccessVerdict::kUnauthorized;
    rights = Verify(token);
    if (rights == 0) {
      failures_.Failed(client, now_ms);
      return AccessVerdict::kUnauthorized;
    }
    failures_.Succeeded(client);
    cache_.Add(token, rights, now_ms);
  }
  // A valid user with only the read right who sends a POST gets kForbidden, and no failed attempt
  // is recorded.
  return (rights & (upload ? kRightUpload : kRightRead)) != 0 ? AccessVerdict::kAllowed : AccessVerdict::kForbidden;
}
