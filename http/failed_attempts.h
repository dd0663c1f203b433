// FailedAttempts: the failed password attempts of each client address (as ClientTable counts
// clients: IPv4 by address, IPv6 by /64), so that a client that failed has its next attempts
// refused, unlooked at, for a while that doubles with each failure. Nothing waits: an attempt
// that comes too early is refused at once, so the loop is never held and a client that
// guesses gains nothing by asking faster or on more connections.
//
// The table outlives the connections, so it is bounded: at most `capacity` addresses, the
// one whose last failure is oldest forgotten first. Used on the loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "http/client_table.h"

// The wait after a first failure, the longest wait, and how long a client is remembered
// after its last failure.
constexpr int64_t kFirstWaitMs = 1000;
constexpr int64_t kLongestWaitMs = 30 * 1000;
constexpr int64_t kForgetFailuresMs = 15 * 60 * 1000;
constexpr size_t kFailedAttemptsCapacity = 4096;

class FailedAttempts {
 public:
  explicit FailedAttempts(size_t capacity = kFailedAttemptsCapacity) : capacity_(capacity) {}

  // Whether `client`'s attempt at `now_ms` comes before its wait is over.
  bool MustWait(const ClientTable::Key& client, int64_t now_ms) const;
  // `client` failed at `now_ms`: its next attempts wait kFirstWaitMs after its first
  // failure, twice as long after each further one, at most kLongestWaitMs. A client
  // without a failure for kForgetFailuresMs starts again from the first.
  void Failed(const ClientTable::Key& client, int64_t now_ms);
  // `client` got in: its failures are forgotten.
  void Succeeded(const ClientTable::Key& client);

  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    ClientTable::Key client;
    int32_t failures = 0;
    int64_t last_failure_ms = 0;
    int64_t wait_until_ms = 0;
  };
  size_t capacity_;
  std::list<Entry> entries_;  // in order of last failure, oldest first
  std::unordered_map<ClientTable::Key, std::list<Entry>::iterator, ClientTable::Hash> index_;
};
