// Loading entries of the string table and cutting its name lists. The table is read-only and
// nothing is cached; a missing entry is the empty text rather than an error, so a caller that
// appends it appends nothing.
#include "common/resource_strings.h"

#include "resources/string_table.h"

std::string_view ResourceView(uint16_t id) { return resources::StringTableText(id); }

std::string LoadResourceText(uint16_t id) { return std::string(ResourceView(id)); }

bool CutFirstName(std::string_view& list, std::string_view& name) {
  if (list.empty()) return false;
  const size_t feed = list.find('\n');
  if (feed == std::string_view::npos) {
    name = list;
    list = list.substr(list.size());
  } else {
    name = list.substr(0, feed);
    list.remove_prefix(feed + 1);
  }
  return true;
}

bool CutLastName(std::string_view& list, std::string_view& name) {
  if (list.empty()) return false;
  const size_t feed = list.rfind('\n');
  if (feed == std::string_view::npos) {
    name = list;
    list = list.substr(0, 0);
  } else {
    name = list.substr(feed + 1);
    list = list.substr(0, feed);
  }
  return true;
}
