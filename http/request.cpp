// CRequest: header lookup without regard to letter case.
#include "http/request.h"

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string CRequest::HeaderValue(std::string_view name) const {
  // A head holds a handful of headers: walking them costs less than a lower-cased copy of
  // the name for the map's lookup.
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    size_t i = 0;
    while (i < name.size()) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != key[i]) break;
      ++i;
    }
    if (i == name.size()) return value;
  }
  return std::string();
}
