// File-system services over POSIX calls.
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/descriptor_reserve.h"

namespace platform {

namespace {

constexpr off_t kSequentialHintSize = 256 * 1024;

bool IsSeparator(char c) { return c == '/'; }

bool HiddenName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return false;
  size_t start = path.rfind('/', end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  return start < end && path[start] == '.';
}

FileTime TimeOf(const struct stat& st) {
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)};
}

uint32_t AttributesOf(const struct stat& st, std::string_view name) {
  uint32_t attributes = S_ISDIR(st.st_mode) ? kAttributeFolder : kAttributeNormal;
  if (HiddenName(name)) attributes |= kAttributeHidden;
  return attributes;
}

}  // namespace

namespace {

// Applies the components of `text` to the resolved path `out` ("" or "/a/b"): empty and "."
// components go, ".." removes the last component of `out`, any other is appended.
void ApplyComponents(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    std::string_view part = text.substr(i, j - i);
    if (part == "..") {
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (!part.empty() && part != ".") {
      out += '/';
      out.append(part);
    }
    i = j + 1;
  }
}

}  // namespace

bool ResolveFullPath(std::string_view path, std::string& resolved) {
  std::string out;
  bool trailing_separator = true;  // a relative path is joined to the current folder with "/"
  if (path.empty() || !IsSeparator(path[0])) {
    char cwd[kMaxPath];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    std::string_view folder(cwd);
    out.reserve(folder.size() + path.size() + 2);
    ApplyComponents(folder, out);
  } else {
    out.reserve(path.size() + 1);
  }
  if (!path.empty()) trailing_separator = IsSeparator(path.back());
  ApplyComponents(path, out);
  if (out.empty()) {
    out = "/";
  } else if (trailing_separator) {
    out += '/';
  }
  if (out.size() + 1 > kMaxPath) return false;
  resolved.swap(out);
  return true;
}

uint32_t GetAttributes(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return kInvalidAttributes;
  return AttributesOf(st, path);
}

namespace {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

bool IdentityOf(const std::string& path, Identity& id) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Whether `folder_id` is the folder at `path` or one above it: every link of `path`
// resolved, then each folder up to "/" compared. True when `path` cannot be resolved.
bool AboveOrSame(const std::string& path, const Identity& folder_id) {
  char resolved[kMaxPath];
  if (realpath(path.c_str(), resolved) == nullptr) return true;
  std::string at(resolved);
  for (;;) {
    Identity id;
    if (IdentityOf(at, id) && id == folder_id) return true;
    if (at == "/") return false;
    const size_t slash = at.rfind('/');
    at.resize(slash == 0 ? 1 : slash);
  }
}

// What LiesBelow found, for one folder to compare with and the folders above entries.
struct ContainmentAnswers {
  struct Answer {
    bool below;
    int64_t found_ms;
  };
  static constexpr size_t kMostAnswers = 256;
  std::string folder;
  Identity folder_id;
  int64_t folder_found_ms = 0;
  std::unordered_map<std::string, Answer> answers;  // by the path of a folder above entries
};

}  // namespace

bool LiesBelow(const std::string& path, const std::string& folder) {
  thread_local ContainmentAnswers kept;
  const int64_t now = MonotonicMs(true);
  if (kept.folder != folder || now - kept.folder_found_ms >= kFolderAnswerMs) {
    Identity id;
    if (!IdentityOf(folder, id)) {
      kept.folder.clear();
      kept.answers.clear();
      return false;
    }
    if (kept.folder != folder || !(id == kept.folder_id)) kept.answers.clear();
    kept.folder = folder;
    kept.folder_id = id;
    kept.folder_found_ms = now;
  }
  // A link's target lies where the target is.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return true;
  std::string above;
  if (S_ISLNK(st.st_mode)) {
    char resolved[kMaxPath];
    if (realpath(path.c_str(), resolved) == nullptr) return true;
    above = resolved;
  } else {
    above = path;
  }
  const size_t slash = above.rfind('/');
  if (slash == std::string::npos) return true;
  above.resize(slash == 0 ? 1 : slash);
  const auto found = kept.answers.find(above);
  if (found != kept.answers.end() && now - found->second.found_ms < kFolderAnswerMs) return found->second.below;
  const bool below = AboveOrSame(above, kept.folder_id);
  if (kept.answers.size() >= ContainmentAnswers::kMostAnswers) kept.answers.clear();
  kept.answers[above] = {below, now};
  return below;
}

bool GetExecutablePath(std::string& path) {
  char buffer[kMaxPath];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  path.assign(buffer, static_cast<size_t>(n));
  return true;
}

std::unique_ptr<InputFile> InputFile::Open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the loop in open(2); it is refused below anyway.
  int fd = OpenWithSpare([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return nullptr;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  // O_NONBLOCK means nothing for a regular file, so it stays. Small files are read in one
  // go; the read-ahead hint only pays for larger ones.
  if (st.st_size > kSequentialHintSize) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<InputFile> file(new InputFile(fd));
  file->size_ = static_cast<int64_t>(st.st_size);
  file->mtime_ = TimeOf(st);
  file->mtime_known_ = true;
  return file;
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

bool InputFile::LastWriteTime(FileTime& time) const {
  if (!mtime_known_) return false;
  time = mtime_;
  return true;
}

size_t InputFile::ReadAt(void* buffer, size_t count, int64_t offset) {
  for (;;) {
    ssize_t n = pread(fd_, buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path) {
  int fd = OpenWithSpare([&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644); });
  if (fd < 0) return nullptr;
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
}

std::unique_ptr<OutputFile> OutputFile::CreateUnnamed(const std::string& folder, bool* no_unnamed_files) {
  // The name is given through /proc (AT_EMPTY_PATH needs a privilege on older kernels);
  // without it an unnamed file could never be named.
  *no_unnamed_files = access("/proc/self/fd", X_OK) != 0;
  if (*no_unnamed_files) return nullptr;
  int fd = OpenWithSpare([&] { return open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644); });
  if (fd >= 0) return std::unique_ptr<OutputFile>(new OutputFile(fd, std::string()));
  // EOPNOTSUPP: the file system has none; EISDIR: the kernel does not know the flag.
  *no_unnamed_files = errno == EOPNOTSUPP || errno == EISDIR;
  return nullptr;
}

bool OutputFile::LinkAs(const std::string& path) {
  if (fd_ < 0 || !path_.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  path_ = path;
  return true;
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Write(const void* data, size_t count, size_t* written) {
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = write(fd_, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;  // nothing stored: the disk is full
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
    if (written != nullptr) *written += static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::Close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

namespace {

FolderStamp StampOf(const struct stat& st) {
  return FolderStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     FileTime{static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int32_t>(st.st_ctim.tv_nsec)}};
}

}  // namespace

bool GetFolderStamp(const std::string& path, FolderStamp& stamp) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  stamp = StampOf(st);
  return true;
}

OpenFolder::~OpenFolder() { Close(); }

void OpenFolder::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool OpenFolder::Open(const std::string& path) {
  Close();
  fd_ = OpenWithSpare([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  return fd_ >= 0;
}

bool OpenFolder::Stamp(FolderStamp& stamp) const {
  struct stat st{};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

bool OpenFolder::ReadNames(const std::function<void(std::string_view name, EntryKind kind)>& take) const {
  if (fd_ < 0) return false;
  // From the start, whoever read before; getdents64 keeps no buffer of its own between calls,
  // so the open folder costs no more than its descriptor.
  if (lseek(fd_, 0, SEEK_SET) != 0) return false;
  std::vector<char> block(32 * 1024);
  for (;;) {
    const ssize_t n = getdents64(fd_, block.data(), block.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(block.data() + at);
      at += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      const EntryKind kind = d->d_type == DT_DIR                          ? EntryKind::kFolder
                             : d->d_type == DT_LNK || d->d_type == DT_UNKNOWN ? EntryKind::kUnknown
                                                                           : EntryKind::kOther;
      take(name, kind);
    }
  }
}

namespace {

uint32_t EntryAttributes(mode_t mode) {
  if (S_ISDIR(mode)) return kAttributeFolder;
  return S_ISREG(mode) ? kAttributeNormal : kAttributeDevice;
}

// What a row needs of an entry, read relative to the open folder. statx asks for those fields
// alone; where the system refuses statx (an old kernel, a seccomp filter) fstatat does.
// Returns 0, or the errno of the failure.
int ReadEntry(int folder_fd, const char* name, int flags, FolderEntry& entry) {
  static std::atomic<bool> no_statx{false};
  if (!no_statx.load(std::memory_order_relaxed)) {
    struct statx stx;
    if (statx(folder_fd, name, flags, STATX_TYPE | STATX_SIZE | STATX_MTIME, &stx) == 0) {
      const bool folder = S_ISDIR(stx.stx_mode);
      entry.attributes = EntryAttributes(stx.stx_mode);
      entry.size = folder ? 0 : stx.stx_size;
      entry.last_write = FileTime{static_cast<int64_t>(stx.stx_mtime.tv_sec), static_cast<int32_t>(stx.stx_mtime.tv_nsec)};
      return 0;
    }
    if (errno != ENOSYS && errno != EPERM) return errno;
    no_statx.store(true, std::memory_order_relaxed);
  }
  struct stat st{};
  if (fstatat(folder_fd, name, &st, flags) != 0) return errno;
  entry.attributes = EntryAttributes(st.st_mode);
  entry.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  entry.last_write = TimeOf(st);
  return 0;
}

}  // namespace

bool OpenFolder::Examine(std::string_view name, FolderEntry& entry) const {
  if (fd_ < 0) return false;
  entry.name.assign(name);
  if (ReadEntry(fd_, entry.name.c_str(), 0, entry) != 0 && ReadEntry(fd_, entry.name.c_str(), AT_SYMLINK_NOFOLLOW, entry) != 0) {
    return false;
  }
  if (HiddenName(name)) entry.attributes |= kAttributeHidden;
  return true;
}

}  // namespace platform
