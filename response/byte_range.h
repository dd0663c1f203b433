// Byte ranges of a file download: the one range a Range header asks of a file, so that
// download managers can resume and media players can seek. Several ranges, other units and
// malformed values are not honoured: the whole file is sent, as to a client without Range.
#pragma once

#include <cstdint>
#include <string_view>

struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = kWhole;
  int64_t first = 0;  // kPart: the first and the last byte sent, 0 <= first <= last < size
  int64_t last = 0;
};

// The range that `value` ("bytes=A-B", "bytes=A-" or "bytes=-N") selects of a file of `size`
// bytes. An end past the last byte is the last byte, a suffix longer than the file is the
// whole file (as a part); a start at or past the end, and a suffix of 0, are unsatisfiable.
// The unit is matched without regard to case; white space may stand after "=", around the
// numbers and at the end. Numbers too large for 64 bits count as the largest value.
ByteRange ParseByteRange(std::string_view value, int64_t size);
