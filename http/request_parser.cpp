// Request line and header parsing, Content-Length, and percent-decoding of the URL path:
// the reader's steps on one line and on the finished head.
#include <cstdint>
#include <limits>

#include "http/request_reader.h"
#include "platform/ascii.h"
#include "platform/debug_output.h"

namespace {

// strtol's reading of a decimal number (white space, sign, digits), clamped to 64 bits.
int64_t ReadDecimal(std::string_view text) {
  text = ascii::TrimStart(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

int HexValue(unsigned char c) {
  // Not checked to be a hex digit: digits give 0..9, letters of either case 10..15.
  return c < 65 ? c - 48 : (c & ~0x20) - 65 + 10;
}

}  // namespace

std::string DecodeUrl(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';  // a doubled percent sign stands for one and is not looked at again
      i += 2;
    } else if (c == '%' && i + 2 < text.size()) {
      int value = 16 * HexValue(static_cast<unsigned char>(text[i + 1])) + HexValue(static_cast<unsigned char>(text[i + 2]));
      out += static_cast<char>(static_cast<unsigned char>(value & 0xFF));
      i += 3;
    } else {
      out += c;  // a percent sign too near the end stays as it is
      ++i;
    }
  }
  return out;
}

void RequestReader::HandleLine(CRequest& request) {
  std::string_view text(line);
  if (stage_ == Stage::kRequestLine) {
    if (platform::DebugOutputWants(platform::kReportExchanges)) request.request_line = line;
    size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      request.method = std::string(text.substr(0, space));
      std::string_view rest = ascii::TrimStart(text.substr(space + 1));
      size_t second = rest.find(' ');
      std::string_view target;
      if (second != std::string_view::npos) {
        target = rest.substr(0, second);
        request.version = std::string(ascii::TrimStart(rest.substr(second + 1)));
      } else {
        target = ascii::TrimEnd(rest);
      }
      size_t query = target.find('?');
      if (query != std::string_view::npos) {
        target = target.substr(0, query);
        request.exec_kind = kExecQuery;
      }
      request.url = DecodeUrl(target);
    }
    stage_ = Stage::kHeaders;
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      request.headers[ascii::ToLower(text.substr(0, colon))] = std::string(ascii::TrimStart(text.substr(colon + 1)));
    }
  }
  line.clear();
}

bool RequestReader::FindContentLength(CRequest& request) {
  std::string value = request.HeaderValue("Content-Length");
  if (value.empty()) return false;
  request.content_length = ReadDecimal(value);
  return true;
}
