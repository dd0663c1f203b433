// ASCII text helpers: case folding, white space, trimming, hex digits and HTML character
// references. Protocol tokens (methods, header names, extensions, parameter names) are folded
// as ASCII only, so nothing here depends on the host's locale. Header-only: the module and the
// platform library share it.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // most bytes are left alone
  }
  return out;
}

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Whether `text` holds `lower_needle` (given in lower case) in any letter case.
constexpr bool ContainsIgnoringCase(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return false;
  for (size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    if (EqualsIgnoringCase(text.substr(i, lower_needle.size()), lower_needle)) return true;
  }
  return false;
}

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::string_view TrimStart(std::string_view text) {
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  return text;
}

constexpr std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  return text;
}

constexpr std::string_view Trim(std::string_view text) { return TrimEnd(TrimStart(text)); }

// `byte` as "%XY" with upper-case hex digits, appended to `out` (a std::string or anything
// with its append(const char*, size_t)).
template <typename Out>
void AppendPercentEncoded(Out& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
  out.append(std::string_view(encoded, 3));
}

// `text` appended to `out` (as above) with the four characters that would end an attribute
// value or open markup written as their character references.
template <typename Out>
void AppendHtml(Out& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view reference;
    switch (text[i]) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = "&quot;"; break;
      default: continue;
    }
    out.append(text.substr(run, i - run));
    out.append(reference);
    run = i + 1;
  }
  out.append(text.substr(run));
}

}  // namespace ascii
