// The table of answers in progress per client.
#include "http/client_table.h"

#include <cstring>

ClientTable::Key ClientTable::KeyOf(const in6_addr& address) {
  Key key{};
  memcpy(key.data(), address.s6_addr, key.size());
  // An IPv4 client (::ffff:a.b.c.d) is its whole address.
  if (!IN6_IS_ADDR_V4MAPPED(&address)) memset(key.data() + 8, 0, 8);
  return key;
}

size_t ClientTable::Hash::operator()(const Key& key) const {
  uint64_t high = 0, low = 0;
  memcpy(&high, key.data(), 8);
  memcpy(&low, key.data() + 8, 8);
  // Spread both halves over every bit: loopback and LAN addresses differ in a few only.
  uint64_t h = (high ^ (low * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

bool ClientTable::TakeAnswer(const Key& client, int32_t limit) {
  int32_t& answers = answers_[client];
  if (answers >= limit) {
    if (answers == 0) answers_.erase(client);
    return false;
  }
  ++answers;
  return true;
}

void ClientTable::GiveBackAnswer(const Key& client) {
  auto it = answers_.find(client);
  if (it == answers_.end()) return;
  if (--it->second <= 0) answers_.erase(it);
}

int32_t ClientTable::AnswersOf(const Key& client) const {
  auto it = answers_.find(client);
  return it == answers_.end() ? 0 : it->second;
}
