// ClientTable: what is in progress per client address, for the limits per client. An IPv4
// client is its address; an IPv6 client is its /64, the block one household or host is
// given, so that the rest of its address (which it may change at will) gains it nothing.
//
// An entry lives only while something of it is in progress, so the table never holds more
// entries than there are connections, however many addresses have been seen. Used on the
// thread of the loop that delivers the connections' notifications.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

// Connections from one address that may be receiving a body or being answered at once.
constexpr int32_t kAnswersPerAddress = 256;

class ClientTable {
 public:
  // A client as the limits count it: 16 bytes, the last 8 of an IPv6 /64 zero.
  using Key = std::array<uint8_t, 16>;
  static Key KeyOf(const in6_addr& address);
  // Spreads keys over a hash table's buckets (those of nearby addresses too).
  struct Hash {
    size_t operator()(const Key& key) const;
  };

  // Counts one more answer in progress for `client`; false, with nothing counted, when
  // `limit` of them are in progress already.
  bool TakeAnswer(const Key& client, int32_t limit);
  // One answer counted by TakeAnswer has ended.
  void GiveBackAnswer(const Key& client);

  int32_t AnswersOf(const Key& client) const;
  size_t size() const { return answers_.size(); }

 private:
  std::unordered_map<Key, int32_t, Hash> answers_;
};
