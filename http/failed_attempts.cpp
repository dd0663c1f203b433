// The failed attempts per client, oldest last failure first.
#include "http/failed_attempts.h"

#include <algorithm>

// Keeps records in a list ordered by last failure, with a map pointing into it, so lookup,
// reordering and eviction need no scan; both must change together.
bool FailedAttempts::MustWait(const ClientTable::Key& client, int64_t now_ms) const {
  const auto it = index_.find(client);
  return it != index_.end() && now_ms < it->second->wait_until_ms;
}

void FailedAttempts::Failed(const ClientTable::Key& client, int64_t now_ms) {
  auto it = index_.find(client);
  if (it == index_.end()) {
    if (capacity_ == 0) return;
    if (index_.size() >= capacity_) {
      // The key is read from the front node, so this precedes pop_front.
      index_.erase(entries_.front().client);
      entries_.pop_front();
    }
    entries_.push_back(Entry{client});
    it = index_.emplace(client, std::prev(entries_.end())).first;
  } else {
    // Splicing keeps the map's iterator valid.
    entries_.splice(entries_.end(), entries_, it->second);
  }
  Entry& entry = *it->second;
  if (now_ms - entry.last_failure_ms >= kForgetFailuresMs) entry.failures = 0;
  entry.failures = std::min(entry.failures + 1, 30);
  entry.last_failure_ms = now_ms;
  int64_t wait = kFirstWaitMs;
  // Failures 1, 2, 5 and 6 give 1000, 2000, 16000 and 32000, the last cut to 30000 below.
  for (int i = 1; i < entry.failures && wait < kLongestWaitMs; ++i) wait *= 2;
  entry.wait_until_ms = now_ms + std::min(wait, kLongestWaitMs);
}

void FailedAttempts::Succeeded(const ClientTable::Key& client) {
  const auto it = index_.find(client);
  if (it == index_.end()) return;
  // Needs `it`, so the map's element goes last.
  entries_.erase(it->second);
  index_.erase(it);
}
