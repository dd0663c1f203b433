// ScratchFile: a file of the system's temporary folder that only its owner ever sees, written
// at its end and read back anywhere, for a piece of work whose notes would not fit its memory
// (an archive's central directory). It has no name, so it goes with its descriptor however the
// process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/export.h"

namespace platform {

class WYR_PLATFORM_API ScratchFile {
 public:
  // An unnamed file in $TMPDIR, else /tmp (O_TMPFILE; where the file system has none, a file
  // removed again at once). Null when none can be made there.
  static std::unique_ptr<ScratchFile> Create();
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Writes all of `count` bytes at the end; false on any error (a full disk among them).
  bool Append(const void* data, size_t count);
  // Reads from byte `offset` on; the count read, 0 at the end or on an error.
  size_t ReadAt(void* buffer, size_t count, int64_t offset) const;
  int64_t Size() const { return size_; }

 private:
  explicit ScratchFile(int fd) : fd_(fd) {}
  int fd_;
  int64_t size_ = 0;
};

}  // namespace platform
