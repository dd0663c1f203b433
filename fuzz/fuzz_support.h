// Shared pieces of the fuzz targets: a checked condition that stops the run with a message
// (so libFuzzer keeps the input), a fixture folder tree made once per process, the settings
// an exchange is answered by, and checks of the answer's head.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "tests/unit/exchange_driver.h"

#define FUZZ_CHECK(condition, ...)                                                  \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                                 \
      fprintf(stderr, "\n");                                                        \
      abort();                                                                      \
    }                                                                               \
  } while (0)

namespace wyrfuzz {

inline void WriteFile(const std::string& path, std::string_view content) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    abort();
  }
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  fclose(f);
  return out;
}

inline std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

inline void RemoveTree(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : ListFolder(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A fresh folder below $TMPDIR (or /tmp), removed when the process ends normally.
inline const std::string& ScratchRoot() {
  static std::string root = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wyr-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    std::string made = buffer.data();
    atexit([] { RemoveTree(ScratchRoot()); });
    return made;
  }();
  return root;
}

// Content that must never leave the server: it sits in hidden entries and beside the shared
// folder.
constexpr std::string_view kSecret = "WYR-SECRET-7f3a";

// root/share: a.txt, docs/b.txt, docs/index.html, big.bin (streamed, not inline), .hidden,
// .git/config, docs/.env, pub/.private/key; root/secret.txt and root/shareX/a.txt beside it.
struct Fixture {
  std::string root;
  std::string share;
};

inline const Fixture& SharedFixture() {
  static Fixture fixture = [] {
    Fixture f;
    f.root = ScratchRoot();
    f.share = f.root + "/share";
    for (const char* folder : {"/share", "/share/docs", "/share/.git", "/share/pub", "/share/pub/.private", "/shareX"}) {
      mkdir((f.root + folder).c_str(), 0755);
    }
    WriteFile(f.share + "/a.txt", "hello\n");
    WriteFile(f.share + "/docs/b.txt", "docs b\n");
    WriteFile(f.share + "/docs/index.html", "<p>index</p>\n");
    WriteFile(f.share + "/big.bin", std::string(20000, 'z'));
    WriteFile(f.share + "/.hidden", kSecret);
    WriteFile(f.share + "/.git/config", kSecret);
    WriteFile(f.share + "/docs/.env", kSecret);
    WriteFile(f.share + "/pub/.private/key", kSecret);
    WriteFile(f.share + "/pub/open.txt", "open\n");
    WriteFile(f.root + "/secret.txt", kSecret);
    WriteFile(f.root + "/shareX/a.txt", kSecret);
    return f;
  }();
  return fixture;
}

// The settings of a server sharing `shared_folder` on port 8080 as "fuzzhost" (no lookup per
// run).
inline wyrtest::FixedSettings SettingsFor(const std::string& shared_folder) {
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = shared_folder;
  settings.value.host_name = "fuzzhost";
  settings.value.port = 8080;
  return settings;
}

inline bool IsInside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// A component below `folder` that starts with ".".
inline bool HasHiddenBelow(const std::string& path, const std::string& folder) {
  for (size_t i = folder.size(); i + 1 < path.size(); ++i) {
    if (path[i] == '/' && path[i + 1] == '.') return true;
  }
  return false;
}

// The head must be well formed whatever the request held: a status line, then header lines
// of "Name: value" each ended by CR LF, with no bare CR or LF, no NUL and no control byte that
// could split or smuggle a header, then the empty line.
inline void CheckHead(std::string_view response, std::string_view context) {
  size_t end = response.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos, "no end of head for %.*s", static_cast<int>(context.size()), context.data());
  FUZZ_CHECK(response.substr(0, 9) == "HTTP/1.0 ", "status line %.*s", 20, response.data());
  std::string_view head = response.substr(0, end + 2);
  size_t line_start = 0;
  bool first = true;
  while (line_start < head.size()) {
    size_t crlf = head.find("\r\n", line_start);
    std::string_view line = head.substr(line_start, crlf - line_start);
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control byte %02x in head line \"%.*s\"", c, static_cast<int>(line.size()),
                 line.data());
    }
    if (!first) {
      size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "header line without a name: \"%.*s\"",
                 static_cast<int>(line.size()), line.data());
    }
    first = false;
    line_start = crlf + 2;
  }
}

}  // namespace wyrfuzz
