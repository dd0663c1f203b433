// Sorted folder walks: the names read once per folder state and shared through a registry
// of the thread's walks in progress, each entry examined as its turn comes.
#include "listing/sorted_folder.h"

#include <algorithm>
#include <utility>

#include "listing/name_order.h"
#include "platform/clock.h"

namespace {

// The names that walks of this thread hold, by folder path. Only walks keep them alive: a
// folder nobody is walking costs nothing here but its expired entry, swept on the next read.
std::vector<std::pair<std::string, std::weak_ptr<const FolderNames>>>& Registry() {
  thread_local std::vector<std::pair<std::string, std::weak_ptr<const FolderNames>>> registry;
  return registry;
}

int64_t Nanoseconds(const platform::FileTime& time) { return time.seconds * 1'000'000'000 + time.nanoseconds; }

}  // namespace

std::shared_ptr<const FolderNames> FolderNames::Of(const std::string& folder) {
  auto& registry = Registry();
  platform::FolderStamp now;
  if (platform::GetFolderStamp(folder, now)) {
    for (const auto& [path, held] : registry) {
      if (path != folder) continue;
      std::shared_ptr<const FolderNames> names = held.lock();
      if (names && names->settled_ && names->stamp_ == now) return names;
      break;
    }
  }
  std::shared_ptr<FolderNames> names(new FolderNames());
  if (!names->Read(folder)) return nullptr;
  std::erase_if(registry, [&](const auto& entry) { return entry.first == folder || entry.second.expired(); });
  registry.emplace_back(folder, names);
  return names;
}

bool FolderNames::Read(const std::string& folder) {
  if (!folder_.Open(folder)) return false;
  const bool stamped = folder_.Stamp(stamp_);
  settled_ = stamped && Nanoseconds(platform::CurrentTime()) - Nanoseconds(stamp_.changed) >= kFolderTimeGranularityNs;

  // Where each name starts in names_ and whether it is a folder, while names_ grows.
  std::vector<std::pair<size_t, bool>> read;
  platform::FolderEntry entry;
  // A folder that fails midway lists what was read before the failure, to this walk alone.
  const bool whole = folder_.ReadNames([&](std::string_view name, platform::EntryKind kind) {
    if (name[0] == '.') return;  // hidden: never listed, so never examined
    bool is_folder = kind == platform::EntryKind::kFolder;
    if (kind == platform::EntryKind::kUnknown) {
      // A link lists as what it leads to. One that cannot be examined now gets no row later
      // either, unless it can be by then; it waits among the files.
      is_folder = folder_.Examine(name, entry) && (entry.attributes & platform::kAttributeFolder) != 0;
    }
    read.emplace_back(names_.size(), is_folder);
    names_.append(name);
    names_ += '\0';
  });
  settled_ = settled_ && whole;
  std::vector<PageEntry> entries;
  entries.reserve(read.size());
  for (const auto& [at, is_folder] : read) entries.push_back({std::string_view(names_.data() + at), is_folder});
  std::vector<std::pair<size_t, bool>>().swap(read);
  SortInPageOrder(entries);
  // Laid out again in page order, which gives each name's length by the next one's start.
  std::string ordered;
  ordered.reserve(names_.size());
  starts_.reserve(entries.size() + 1);
  for (const PageEntry& e : entries) {
    starts_.push_back(ordered.size());
    ordered.append(e.name.data(), e.name.size() + 1);
  }
  starts_.push_back(ordered.size());
  names_.swap(ordered);
  return true;
}

std::string_view FolderNames::Name(size_t index) const {
  return std::string_view(names_.data() + starts_[index], starts_[index + 1] - starts_[index] - 1);
}

bool SortedFolder::Open(const std::string& folder) {
  names_ = FolderNames::Of(folder);
  next_ = 0;
  return names_ != nullptr;
}

bool SortedFolder::Next(platform::FolderEntry& entry) {
  while (!Done()) {
    if (ExamineNext(entry)) return true;
  }
  return false;
}
