// A folder's visible entries in page order (listing/name_order.h): the listing page walks a
// folder with SortedFolder, and so may anything else that must follow the page's order.
//
// The names are read and sorted once (FolderNames) and shared by every walk of the same
// folder in progress on the thread, so a hundred clients at a page of 50,000 entries hold one
// copy of its names. Each entry is examined afresh when its turn comes: sizes and times are
// those of the moment, and an entry removed meanwhile, or one that cannot be examined (in a
// folder that may be read but not searched), gives nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

// Names read in a folder that has not changed for this long may serve a walk that starts
// later: a change within the file system's timestamp granularity of the last one may leave
// the folder's change time as it was (FAT keeps 2 s, the kernel's clock moves in ticks).
constexpr int64_t kFolderTimeGranularityNs = 2'000'000'000;

// The visible names of one folder, folders first, as they were when they were read. Holds
// the folder open, by its descriptor, for examining the entries.
class FolderNames {
 public:
  // The names of `folder` that a walk on this thread holds already, when the folder is the
  // same and has not changed since they were read (nor within the granularity before);
  // otherwise read now. Null when the folder cannot be opened.
  static std::shared_ptr<const FolderNames> Of(const std::string& folder);

  size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::string_view Name(size_t index) const;
  // Entry `index` as it is now; false when it is gone or cannot be examined.
  bool Examine(size_t index, platform::FolderEntry& entry) const { return folder_.Examine(Name(index), entry); }

  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

 private:
  FolderNames() = default;
  bool Read(const std::string& folder);

  platform::OpenFolder folder_;
  platform::FolderStamp stamp_;  // the folder's stamp just before its names were read
  // Read whole, and late enough after the stamp to serve walks that start later.
  bool settled_ = false;
  std::string names_;           // every name in page order, each followed by a NUL
  std::vector<size_t> starts_;  // where each starts in names_, and names_'s end
};

// A walk through a folder's visible entries in page order, examining each as it is reached.
class SortedFolder {
 public:
  // False when the folder cannot be opened; the walk then yields nothing.
  bool Open(const std::string& folder);
  // The next entry that still exists and can be examined; false at the end.
  bool Next(platform::FolderEntry& entry);
  // No name is left to examine.
  bool Done() const { return !names_ || next_ >= names_->size(); }
  // Examines the next name and moves past it, whatever it gives: true with the entry when it
  // still exists and can be examined. Only while not Done(); for walks that bound how many
  // names one step of theirs looks at.
  bool ExamineNext(platform::FolderEntry& entry) { return names_->Examine(next_++, entry); }
  // Lets the names go (the folder's descriptor with them, once no walk holds them).
  void Close() { names_.reset(); }

 private:
  std::shared_ptr<const FolderNames> names_;
  size_t next_ = 0;
};
