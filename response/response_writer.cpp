// Response assembly: every response is built in the connection's buffer with these appends
// (status line, Server and Date, further headers, the empty line, body text) and sent after
// the dispatch returns.
#include "http/request_socket.h"
#include "response/http_date.h"
#include "response/buffer_appender.h"
#include "response/byte_range.h"
#include "response/resource_strings.h"

// Writes response heads for a CRequestSocket as text appended to its buffer. Status texts are
// looked up by resource id, and WriteStatus also records that id in the request. A status line
// leaves the head open, so further headers can follow until the empty line is appended;
// WriteErrorResponse appends it at once and so makes an answer with no body.
void CRequestSocket::AppendText(std::string_view text) { BufferAppender(buffer, out_length).append(text); }

void CRequestSocket::AppendResourceText(uint16_t id) { AppendText(ResourceView(id)); }

void CRequestSocket::WriteStatus(uint16_t id) {
  // Kept apart from the text, so the status can be read back as an id; `request` must be set by
  // now.
  request->status_id = id;
  WriteStatusLine(ResourceView(id));
}

void CRequestSocket::WriteStatusLine(std::string_view status_text) {
  AppendText("HTTP/1.0 ");
  AppendText(status_text);
  AppendText("\r\n");
  const std::string& host_name = Settings().host_name;
  if (!host_name.empty()) WriteHeader("Server", host_name);
  WriteHeader("Date", CurrentHttpDate());
}

void CRequestSocket::WriteHeader(std::string_view name, std::string_view value) {
  AppendText(name);
  AppendText(": ");
  AppendText(value);
  AppendText("\r\n");
}

namespace {

// `value` in decimal, written at the end of `digits`.
std::string_view Decimal(int64_t value, char (&digits)[24]) {
  // Digits come out lowest first, so they are stored from the end backwards: -45 stores 5, then 4,
  // then the sign. The view returned points into `digits` and is valid only as long as that array.
  char* p = digits + sizeof digits;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return std::string_view(p, static_cast<size_t>(digits + sizeof digits - p));
}

}  // namespace

void CRequestSocket::WriteNumberHeader(std::string_view name, int64_t value) {
  char digits[24];
  WriteHeader(name, Decimal(value, digits));
}

void CRequestSocket::WriteContentRange(const ByteRange& range, int64_t size) {
  char digits[24];
  std::string value = "bytes ";
  if (range.kind == ByteRange::kPart) {
    value += Decimal(range.first, digits);
    value += '-';
    value += Decimal(range.last, digits);
  } else {
    value += '*';
  }
  value += '/';
  value += Decimal(size, digits);
  WriteHeader("Content-Range", value);
}

void CRequestSocket::WriteErrorResponse(uint16_t id) {
  WriteStatus(id);
  AppendText("\r\n");
}

void CRequestSocket::RefuseExecution() { WriteErrorResponse(STR_STATUS_501); }
