// Scratch files over O_TMPFILE, with mkstemp and an unlink where the file system lacks it.
#include "platform/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/descriptor_reserve.h"

namespace platform {

namespace {

std::string TemporaryFolder() {
  const char* folder = getenv("TMPDIR");
  return folder != nullptr && folder[0] == '/' ? std::string(folder) : std::string("/tmp");
}

}  // namespace

std::unique_ptr<ScratchFile> ScratchFile::Create() {
  const std::string folder = TemporaryFolder();
  int fd = OpenWithSpare([&] { return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  // EOPNOTSUPP: the file system has no unnamed files; EISDIR: the kernel does not know the flag.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    std::string path = folder + "/.wyr-scratch-XXXXXX";
    fd = OpenWithSpare([&] { return mkostemp(path.data(), O_CLOEXEC); });
    if (fd >= 0) unlink(path.c_str());
  }
  if (fd < 0) return nullptr;
  return std::unique_ptr<ScratchFile>(new ScratchFile(fd));
}

ScratchFile::~ScratchFile() { close(fd_); }

bool ScratchFile::Append(const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = pwrite(fd_, p, count, static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
    size_ += n;
  }
  return true;
}

size_t ScratchFile::ReadAt(void* buffer, size_t count, int64_t offset) const {
  for (;;) {
    const ssize_t n = pread(fd_, buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace platform
