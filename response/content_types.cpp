// Content types: the last extension of a file's name looked up in the platform's register,
// and the UTF-8 check that lets a browser show a text file's letters instead of guessing a
// legacy code page.
#include "response/content_types.h"

#include <string>

#include "platform/ascii.h"
#include "platform/extension_register.h"

bool ContentTypeOf(std::string_view path, std::string_view& type) {
  size_t slash = path.rfind('/');
  std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Kept from request to request, so that its room is not made anew for each response.
  thread_local std::string registered;
  if (!platform::LookupContentType(name.substr(dot), registered)) return false;
  type = std::string_view(registered).substr(0, registered.find('\0'));
  return true;
}

bool TextTypeWithoutCharset(std::string_view type) {
  const std::string_view media = ascii::Trim(type.substr(0, type.find(';')));
  if (media.size() < 5 || !ascii::EqualsIgnoringCase(media.substr(0, 5), "text/")) return false;
  if (ascii::EqualsIgnoringCase(media, "text/html")) return false;
  return !ascii::ContainsIgnoringCase(type, "charset");
}

bool IsUtf8(std::string_view bytes, bool more_follows) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in; the bytes after
    // the second are 80-BF. The narrow ranges keep out overlong forms (E0, F0), surrogates
    // (ED) and code points past U+10FFFF (F4).
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      if (i + k == n) return more_follows;  // cut at the end: well formed so far
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}
