// The request head read line by line as receives bring it, within its limits.
#include "http/request_reader.h"

#include <cstring>

size_t RequestReader::Consume(const uint8_t* data, size_t size, CRequest& request) {
  size_t position = 0;
  while (ExtractLine(data, size, position)) {
    if (line.empty()) {
      stage_ = Stage::kEnded;
      break;
    }
    HandleLine(request);
  }
  return position;
}

bool RequestReader::ExtractLine(const uint8_t* data, size_t end, size_t& position) {
  size_t at = position;
  if (at >= end) return false;
  const void* feed = memchr(data + at, '\n', end - at);
  const size_t stop = feed != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(feed) - data) : end;
  const size_t run = stop - at;
  const size_t taken = run + (feed != nullptr ? 1 : 0);
  if (head_length + taken <= kMaxHeadLength && line.size() + run <= kMaxLineLength) {
    // Neither limit can be reached within this run: take it whole, without its CRs.
    for (size_t k = at; k < stop;) {
      const void* cr = memchr(data + k, '\r', stop - k);
      const size_t piece_end = cr != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - data) : stop;
      line.append(reinterpret_cast<const char*>(data + k), piece_end - k);
      k = piece_end + 1;
    }
    head_length += taken;
    position = at + taken;
    return feed != nullptr;
  }
  // Near a limit: byte by byte, so that the limit is met exactly where it lies.
  while (position < end) {
    uint8_t byte = data[position];
    ++position;
    if (++head_length > kMaxHeadLength) {
      head_too_large = true;
      return false;
    }
    if (byte == '\n') return true;
    if (byte == '\r') continue;
    if (line.size() >= kMaxLineLength) {
      head_too_large = true;
      return false;
    }
    line.push_back(static_cast<char>(byte));
  }
  return false;
}
