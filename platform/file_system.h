// File-system services of the platform: lexical path resolution, attributes, files opened for
// reading and writing, folders opened for reading their names and the executable's own path.
// Hidden means a name that starts with "."; the separator is "/" alone: "\" is an ordinary
// byte of a name.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

constexpr uint32_t kAttributeHidden = 2;
constexpr uint32_t kAttributeFolder = 16;
// An entry that is neither a folder nor a regular file (a FIFO, device, socket, or a link that
// leads nowhere), as OpenFolder::Examine tells it.
constexpr uint32_t kAttributeDevice = 64;
constexpr uint32_t kAttributeNormal = 128;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
// Longest path, terminating NUL included.
constexpr size_t kMaxPath = PATH_MAX;

// A file's last-write time: seconds since 1970-01-01 UTC and the fraction in nanoseconds.
struct FileTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
};

// Lexical full-path resolution (no symbolic link is looked at): "/" separates,
// empty and "." components go, ".." removes the component before it (never above "/"), a
// relative path is taken from the current folder, and the result is written with "/". A
// trailing separator of the input is kept. False when the result with its NUL would exceed
// kMaxPath or the current folder is unknown.
WYR_PLATFORM_API bool ResolveFullPath(std::string_view path, std::string& resolved);

// Folder and hidden bits of `path` (hidden: its last component starts with "."), or
// kInvalidAttributes when it does not exist or cannot be examined. Links are followed.
WYR_PLATFORM_API uint32_t GetAttributes(const std::string& path);

// The running program's executable, from /proc/self/exe.
WYR_PLATFORM_API bool GetExecutablePath(std::string& path);

// Whether the entry at `path` (a full path) lies in `folder` or in a folder below it, told by
// identity: the device and inode of each folder above the entry, every link resolved (the
// entry's own too), against those of `folder`, so no spelling of either, link or bind mount
// leads around it. False when `folder` does not exist; true when where the entry lies cannot
// be found out. What was found for `folder` and for the folder above an entry is kept, on
// the calling thread, for up to kFolderAnswerMs, so that most calls cost one lstat: a folder
// moved in or out of `folder`, or a link pointed elsewhere, counts after at most that long.
constexpr int64_t kFolderAnswerMs = 1000;
WYR_PLATFORM_API bool LiesBelow(const std::string& path, const std::string& folder);

// A regular file open for reading.
class WYR_PLATFORM_API InputFile {
 public:
  // Null when the path cannot be opened or is not a regular file (a FIFO or device would block
  // or never end).
  static std::unique_ptr<InputFile> Open(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  int Descriptor() const { return fd_; }
  int64_t Size() const { return size_; }
  // Last-write time taken when the file was opened; false when it is not known.
  bool LastWriteTime(FileTime& time) const;
  // Reads from byte `offset` on; the count read, 0 at the end or on an error.
  size_t ReadAt(void* buffer, size_t count, int64_t offset);

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_;
  int64_t size_ = 0;
  FileTime mtime_{};
  bool mtime_known_ = false;
};

// A new file open for writing. Creation is exclusive: an existing file of that name is never
// opened, so two writers can never share one.
class WYR_PLATFORM_API OutputFile {
 public:
  static std::unique_ptr<OutputFile> CreateNew(const std::string& path);
  // A file in `folder` that has no name yet (O_TMPFILE): nobody sees it until LinkAs, and it
  // goes with its descriptor however the process ends. Null when it cannot be made; then
  // *no_unnamed_files tells whether the file system has no such files at all.
  static std::unique_ptr<OutputFile> CreateUnnamed(const std::string& folder, bool* no_unnamed_files);
  ~OutputFile();  // closes; removes nothing
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The file's name; empty while an unnamed file has none.
  const std::string& Path() const { return path_; }
  // Gives an unnamed file the name `path`, which must not exist (errno EEXIST when it does).
  bool LinkAs(const std::string& path);
  // Writes all of the bytes; false on any error or when fewer were stored (a full disk).
  // `written`, when given, gets the bytes that were stored, also when it fails part way.
  bool Write(const void* data, size_t count, size_t* written = nullptr);
  // Closes the descriptor; false when the kernel reports a deferred write error.
  bool Close();

 private:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

WYR_PLATFORM_API bool RenameFile(const std::string& from, const std::string& to);
WYR_PLATFORM_API bool RemoveFile(const std::string& path);

// One entry of a folder as the file system has it now.
struct FolderEntry {
  std::string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
  FileTime last_write{};
};

// Which folder a path names and when its list of entries last changed (the status change
// time, which every creation, removal and rename inside it sets). Two equal stamps mean the
// same entries, unless both changes came within the file system's timestamp granularity.
struct FolderStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  FileTime changed{};
  bool operator==(const FolderStamp& other) const {
    return device == other.device && inode == other.inode && changed.seconds == other.changed.seconds &&
           changed.nanoseconds == other.changed.nanoseconds;
  }
};

// False when `path` is not a folder that can be examined.
WYR_PLATFORM_API bool GetFolderStamp(const std::string& path, FolderStamp& stamp);

// What a folder's own record says of an entry's kind; links, and file systems that do not
// say, leave it to a look at the entry.
enum class EntryKind { kFolder, kOther, kUnknown };

// A folder held open by its descriptor (taken through the spare descriptors) until Close or
// the object goes: its names are read in one pass, and its entries examined by name at any
// time later, also after the folder was renamed.
class WYR_PLATFORM_API OpenFolder {
 public:
  OpenFolder() = default;
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The open folder's stamp as it is now.
  bool Stamp(FolderStamp& stamp) const;
  // Calls `take(name, kind)` for every entry but "." and "..", in the file system's order,
  // hidden names included. False when the folder could not be read to its end; the names
  // given before the failure stand. `take` must not throw.
  bool ReadNames(const std::function<void(std::string_view name, EntryKind kind)>& take) const;
  // Entry `name` as it is now: folder, device and hidden bits, size and last-write time,
  // links followed (a link whose target is missing is itself). False when the entry is gone or
  // cannot be examined, as in a folder that may be read but not searched.
  bool Examine(std::string_view name, FolderEntry& entry) const;

 private:
  int fd_ = -1;
};

}  // namespace platform
