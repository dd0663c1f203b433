// Parsing of a Range header's value into the one byte range it selects of a file.
#include "response/byte_range.h"

#include <limits>

#include "platform/ascii.h"

namespace {

void SkipWhite(std::string_view& text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
}

// Leading digits of `text`, taken off it; false when there are none.
bool TakeNumber(std::string_view& text, int64_t& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  size_t n = 0;
  value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    int64_t digit = text[n] - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    ++n;
  }
  text.remove_prefix(n);
  return n > 0;
}

}  // namespace

ByteRange ParseByteRange(std::string_view value, int64_t size) {
  const ByteRange whole;
  size_t equals = value.find('=');
  if (equals == std::string_view::npos || !ascii::EqualsIgnoringCase(value.substr(0, equals), "bytes")) return whole;
  std::string_view rest = value.substr(equals + 1);
  if (rest.find(',') != std::string_view::npos) return whole;  // several ranges
  int64_t first = 0, last = 0;
  SkipWhite(rest);
  bool has_first = TakeNumber(rest, first);
  SkipWhite(rest);
  if (rest.empty() || rest[0] != '-') return whole;
  rest.remove_prefix(1);
  SkipWhite(rest);
  bool has_last = TakeNumber(rest, last);
  SkipWhite(rest);
  if (!rest.empty() || (!has_first && !has_last)) return whole;

  ByteRange range;
  if (has_first) {
    if (has_last && last < first) return whole;  // "5-3" is no range at all
    if (first >= size) return {ByteRange::kUnsatisfiable};
    range.first = first;
    range.last = has_last && last < size - 1 ? last : size - 1;
  } else {
    if (last == 0) return {ByteRange::kUnsatisfiable};
    if (size == 0) return whole;  // no byte to name in a Content-Range
    range.first = last < size ? size - last : 0;
    range.last = size - 1;
  }
  range.kind = ByteRange::kPart;
  return range;
}
