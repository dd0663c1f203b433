// Natural name order, byte by byte with no locale: names are bytes, not always UTF-8, and
// the order must be the same on every host. It is defined by the key of a name, so that a
// listing can sort its names by keys made once and memcmp alone.
#include "listing/name_order.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr unsigned char Folded(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

void AppendNaturalKey(std::string_view name, std::string& key) {
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!IsDigit(c)) {
      key += static_cast<char>(Folded(c));
      ++i;
      continue;
    }
    // A digit run: "0" for any digit (a digit against another byte compares as every digit
    // does), then the count of its digits without the leading zeros (fewer digits, smaller
    // number; from 255 digits on, 0xFF and eight bytes of count), then those digits.
    while (i < name.size() && name[i] == '0') ++i;
    const size_t start = i;
    while (i < name.size() && IsDigit(static_cast<unsigned char>(name[i]))) ++i;
    const size_t length = i - start;
    key += '0';
    if (length < 0xFF) {
      key += static_cast<char>(length);
    } else {
      key += '\xFF';
      for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF);
    }
    key.append(name.substr(start, length));
  }
}

int CompareNamesNaturally(std::string_view a, std::string_view b) {
  std::string a_key, b_key;
  AppendNaturalKey(a, a_key);
  AppendNaturalKey(b, b_key);
  // std::string compares bytes as unsigned char, as memcmp does.
  int order = a_key.compare(b_key);
  // Equal as people read them ("a" and "A", "x2" and "x02"): the bytes decide.
  if (order == 0) order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void SortInPageOrder(std::vector<PageEntry>& entries) {
  struct Sorted {
    size_t key_at;
    size_t key_length;
    size_t entry;
    bool folder;
  };
  std::string keys;
  std::vector<Sorted> sorted;
  sorted.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = keys.size();
    AppendNaturalKey(entries[i].name, keys);
    sorted.push_back({at, keys.size() - at, i, entries[i].folder});
  }
  const std::string_view key_text(keys);
  std::sort(sorted.begin(), sorted.end(), [&](const Sorted& x, const Sorted& y) {
    if (x.folder != y.folder) return x.folder;
    const int order = key_text.substr(x.key_at, x.key_length).compare(key_text.substr(y.key_at, y.key_length));
    return order != 0 ? order < 0 : entries[x.entry].name < entries[y.entry].name;
  });
  std::vector<PageEntry> in_order;
  in_order.reserve(entries.size());
  for (const Sorted& s : sorted) in_order.push_back(entries[s.entry]);
  entries.swap(in_order);
}
