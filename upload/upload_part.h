// CUploadPart: reads a multipart/form-data body chunk by chunk. From the first chunk it takes
// the first delimiter line and the head of the first part (and the file name from its
// content-disposition header); in every chunk it finds the delimiter line that ends the
// content and cuts the chunk so that only content bytes remain. No files, no sockets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using Chunk = std::vector<uint8_t>;

class CUploadPart {
 public:
  explicit CUploadPart(std::string boundary);

  // Reads the first delimiter line and the part's head from `chunk`; on true the chunk holds
  // only content bytes and file_name/complete are set.
  bool ParseHead(Chunk& chunk);
  std::string HeaderValue(std::string_view name) const;
  // Whether a complete line holding the boundary is in `chunk`, and where that line starts.
  bool FindDelimiter(const Chunk& chunk, size_t& offset) const;
  // Sets complete when a delimiter line is found and cuts the chunk before the line break
  // that precedes it.
  void CutAtDelimiter(Chunk& chunk);
  // Reads the next line from `position` up to `end` into `text` (CR dropped, LF ends it);
  // true when the line was complete.
  static bool ReadLine(const Chunk& chunk, size_t end, size_t& position, std::string& text);

  std::string file_name;
  int32_t complete = 0;
  std::string boundary;
  std::map<std::string, std::string> headers;
};
