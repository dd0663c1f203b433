// CRequest: header lookup without regard to letter case.
#include "http/request.h"

#include "platform/ascii.h"

std::string CRequest::HeaderValue(std::string_view name) const {
  // A head holds a handful of headers: walking them costs less than a lower-cased copy of
  // the name for the map's lookup. Stored names are lower case already.
  for (const auto& [key, value] : headers) {
    if (ascii::EqualsIgnoringCase(key, name)) return value;
  }
  return std::string();
}
