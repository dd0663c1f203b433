// The extension register over a mime.types table, cached and re-read when the file changes.
// The file is looked at no more than once a second, so a busy server does not stat it for
// every request.
#include "platform/extension_register.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/descriptor_reserve.h"

namespace platform {

namespace {

struct Register {
  std::string path = "/etc/mime.types";
  bool loaded = false;
  // What the table file looked like when it was read.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  int64_t recheck_ms = 1000;
  int64_t next_check_ms = 0;  // monotonic; 0 before the first look
  std::unordered_map<std::string, std::string> types;  // lower-case extension, no dot
};

Register& TheRegister() {
  static Register r;
  return r;
}

// False, with the table as it was, when the file cannot be opened (it is tried again at the
// next look): a server out of descriptors must not lose its content types for good.
bool Load(Register& r) {
  int fd = OpenWithSpare([&] { return open(r.path.c_str(), O_RDONLY | O_CLOEXEC); });
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  r.types.clear();
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string_view text(line);
    size_t i = 0;
    auto word = [&]() -> std::string_view {
      while (i < text.size() && ascii::IsWhite(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && !ascii::IsWhite(text[i])) ++i;
      return text.substr(start, i - start);
    };
    std::string_view type = word();
    if (type.empty() || type[0] == '#') continue;
    for (std::string_view ext = word(); !ext.empty() && ext[0] != '#'; ext = word()) {
      std::string key;
      for (char c : ext) key += ascii::Lower(c);
      // The first type listed for an extension wins, as in other readers of this table.
      r.types.emplace(std::move(key), std::string(type));
    }
  }
  fclose(f);
  return true;
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void Refresh(Register& r) {
  if (r.recheck_ms > 0) {
    int64_t now = MonotonicMs(true);
    if (r.next_check_ms != 0 && now < r.next_check_ms) return;
    r.next_check_ms = now + r.recheck_ms;
  }
  struct stat st{};
  if (stat(r.path.c_str(), &st) != 0) {
    r.types.clear();
    r.loaded = false;
    return;
  }
  if (r.loaded && st.st_dev == r.dev && st.st_ino == r.ino && st.st_size == r.size && Same(st.st_mtim, r.mtime) &&
      Same(st.st_ctim, r.ctime)) {
    return;
  }
  if (!Load(r)) return;
  r.loaded = true;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.size = st.st_size;
  r.mtime = st.st_mtim;
  r.ctime = st.st_ctim;
}

}  // namespace

bool LookupContentType(std::string_view extension, std::string& content_type) {
  if (extension.size() < 2 || extension[0] != '.') return false;
  Register& r = TheRegister();
  Refresh(r);
  std::string key;
  key.reserve(extension.size() - 1);
  for (char c : extension.substr(1)) key += ascii::Lower(c);
  auto it = r.types.find(key);
  if (it == r.types.end()) return false;
  content_type = it->second;
  return true;
}

void SetContentTypeTableForTesting(const std::string& path, int recheck_ms) {
  Register& r = TheRegister();
  r.path = path.empty() ? "/etc/mime.types" : path;
  r.recheck_ms = recheck_ms;
  r.next_check_ms = 0;
  r.loaded = false;
  r.types.clear();
}

}  // namespace platform
