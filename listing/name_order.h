// The order of a folder's entries on its page: folders first, then files, each in natural
// order. People look for IMG_2 before IMG_10 and for "Report" beside "report"; the file
// system yields names in hash order, so the listing sorts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Natural order of two names: ASCII letters folded to lower case, other bytes compared as
// unsigned values, and a run of digits against a run of digits by its numeric value,
// however long (leading zeros do not count). Names equal in that order are ordered by their
// bytes, so only equal names compare equal. Negative, zero or positive, as memcmp.
int CompareNamesNaturally(std::string_view a, std::string_view b);

// Appends to `key` the bytes whose plain byte order is the natural order of `name` before its
// ties are broken: two names' keys compare as the names do, or equal when only their bytes
// tell them apart. For sorting many names, each made into its key once.
void AppendNaturalKey(std::string_view name, std::string& key);

// An entry as the page orders it.
struct PageEntry {
  std::string_view name;
  bool folder = false;
};

// Sorts `entries` in page order: folders first, then CompareNamesNaturally, each name made
// into its key once. The views must stay valid during the call.
void SortInPageOrder(std::vector<PageEntry>& entries);
