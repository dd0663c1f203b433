// CRequest: what is known of one request: request line, headers, the declared body length,
// the local target and the status of the response begun for it. Its exchange owns it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/url_mapping.h"

class CRequest {
 public:
  virtual ~CRequest() = default;

  // The value stored under `name` (any letter case), or the empty text.
  std::string HeaderValue(std::string_view name) const;

  std::string method;
  std::string url;      // decoded path, query cut off
  std::string version;
  std::map<std::string, std::string> headers;  // lower-cased names
  int64_t content_length = 0;
  std::string file_path;
  uint32_t file_attributes = 0;
  int32_t exec_kind = kExecNone;
  int32_t status_id = 0;  // string ID of the status line written, 0 while none
  // Kept only while the debug output takes exchanges.
  std::string request_line;   // the first line as received, CRs dropped
  int64_t received_time = 0;  // when the request was complete, seconds since 1970 UTC
};
