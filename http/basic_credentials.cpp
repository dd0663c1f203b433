// Basic credentials: the token cut from the header value, base64 decoding, and the
// comparisons of secrets.
#include "http/basic_credentials.h"

#include <cstdint>
#include <cstring>

#include "platform/ascii.h"

std::string_view BasicToken(std::string_view authorization) {
  std::string_view value = ascii::Trim(authorization);
  constexpr std::string_view kScheme = "basic";
  if (value.size() <= kScheme.size() || !ascii::EqualsIgnoringCase(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return {};
  }
  return ascii::Trim(value.substr(kScheme.size()));
}

BasicCredentials::~BasicCredentials() {
  Wipe(user);
  Wipe(password);
}

namespace {

// The value of a base64 letter, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool DecodeBasicToken(std::string_view token, BasicCredentials& out) {
  size_t end = token.size();
  // Up to two "=" of padding, and only where the letters leave bits over.
  if (end % 4 == 0 && end >= 4) {
    if (token[end - 1] == '=') --end;
    if (token[end - 1] == '=') --end;
  }
  if (end % 4 == 1) return false;
  std::string decoded;
  decoded.reserve(end / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < end; ++i) {
    const int value = Sextet(token[i]);
    if (value < 0) {
      Wipe(decoded);
      return false;
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      decoded.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) {
    Wipe(decoded);
    return false;
  }
  out.user.assign(decoded, 0, colon);
  out.password.assign(decoded, colon + 1);
  Wipe(decoded);
  return true;
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  unsigned difference = a.size() == b.size() ? 0 : 1;
  // Every byte of `a` is looked at, against `b`'s byte or a stand-in past its end.
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char other = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(a[i]) ^ other;
  }
  return difference == 0;
}

void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}
