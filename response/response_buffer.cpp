// Response assembly: status lines and header lines, each written as its pieces.
#include "response/response_buffer.h"

#include <string>

#include "common/http_date.h"

// Builds a response head as text appended to the connection's buffer, each piece going through
// AppendText. On a reused buffer BeginAnswer comes first, then the status line and headers, then
// one of the two calls that end the head. keep_alive and length_written_ carry state between these
// steps: EndHead reads both to choose the framing lines it adds, so they must be settled before it
// runs.
void ResponseBuffer::WriteStatusLine(std::string_view status_text, std::string_view host_name) {
  AppendText("HTTP/1.0 ");
  AppendText(status_text);
  AppendText("\r\n");
  if (!host_name.empty()) WriteHeader("Server", host_name);
  WriteHeader("Date", CurrentHttpDate());
}

void ResponseBuffer::WriteHeader(std::string_view name, std::string_view value) {
  AppendText(name);
  AppendText(": ");
  AppendText(value);
  AppendText("\r\n");
}

namespace {

// `value` in decimal, written at the end of `digits`.
std::string_view Decimal(int64_t value, char (&digits)[24]) {
  char* p = digits + sizeof digits;
  // Negating as unsigned avoids overflow for the smallest int64_t, whose 19 digits and sign take
  // 20 of the 24 places.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return std::string_view(p, static_cast<size_t>(digits + sizeof digits - p));
}

}  // namespace

void ResponseBuffer::WriteNumberHeader(std::string_view name, int64_t value) {
  char digits[24];
  WriteHeader(name, Decimal(value, digits));
}

void ResponseBuffer::WriteContentLength(int64_t length) {
  WriteNumberHeader("Content-length", length);
  length_written_ = true;
}

void ResponseBuffer::EndHead(int64_t body_length) {
  if (keep_alive) {
    // Only WriteContentLength sets length_written_; a length written through WriteHeader would be
    // followed by a second one here.
    if (!length_written_) WriteContentLength(body_length);
    AppendText("Connection: keep-alive\r\n");
  }
  AppendText("\r\n");
  head_ended_ = true;
}

void ResponseBuffer::EndHeadOfUnsizedBody() {
  keep_alive = false;
  AppendText("\r\n");
  head_ended_ = true;
}

void ResponseBuffer::BeginAnswer() {
  out_length = 0;
  out_offset = 0;
  keep_alive = false;
  // Left set, length_written_ would let the next kept connection's head go out without a length.
  length_written_ = head_ended_ = false;
}

void ResponseBuffer::WriteContentRange(const ByteRange& range, int64_t size) {
  char digits[24];
  std::string value = "bytes ";
  if (range.kind == ByteRange::kPart) {
    // Each += copies the digits before the next call overwrites the array: 0, 499 and 1234 give
    // "bytes 0-499/1234".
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
