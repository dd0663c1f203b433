// Natural name order, byte by byte with no locale: names are bytes, not always UTF-8, and
// the order must be the same on every host.
#include "listing/name_order.h"

#include <cstddef>

namespace {

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr unsigned char Folded(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Compares the digit runs at a[i] and b[j] by value and moves both past their runs.
int CompareDigitRuns(std::string_view a, size_t& i, std::string_view b, size_t& j) {
  while (i < a.size() && a[i] == '0') ++i;
  while (j < b.size() && b[j] == '0') ++j;
  const size_t a_start = i, b_start = j;
  while (i < a.size() && IsDigit(static_cast<unsigned char>(a[i]))) ++i;
  while (j < b.size() && IsDigit(static_cast<unsigned char>(b[j]))) ++j;
  // Without leading zeros, the longer run is the larger number; runs of one length compare
  // digit by digit. No run is ever converted to an integer, so none is too long.
  const size_t a_length = i - a_start, b_length = j - b_start;
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  const int order = a.substr(a_start, a_length).compare(b.substr(b_start, b_length));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

int CompareNamesNaturally(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (IsDigit(ca) && IsDigit(cb)) {
      const int order = CompareDigitRuns(a, i, b, j);
      if (order != 0) return order;
      continue;
    }
    const unsigned char fa = Folded(ca), fb = Folded(cb);
    if (fa != fb) return fa < fb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  // Equal as people read them ("a" and "A", "x2" and "x02"): the bytes decide.
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}
