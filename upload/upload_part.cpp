// CUploadPart: the first part of a multipart/form-data body, read receive by receive. The
// head is gathered line by line across receives; the content is released as soon as no later
// byte can make it part of the delimiter line, and the rest is held until the next receive.
#include "upload/upload_part.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr uint8_t kLf = 10;
constexpr uint8_t kCr = 13;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimStart(std::string_view text) {
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  text = TrimStart(text);
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  return text;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The file name of a content-disposition value; false when it has none we accept.
bool TakeFileName(std::string_view disposition, std::string& name) {
  std::string_view piece;
  bool found = false;
  size_t start = 0;
  while (start < disposition.size()) {
    size_t end = disposition.find(';', start);
    if (end == std::string_view::npos) end = disposition.size();
    std::string_view candidate = disposition.substr(start, end - start);
    if (candidate.find("filename=") != std::string_view::npos) {
      piece = candidate;
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) return false;

  std::string result(Trim(piece.substr(piece.find('=') + 1)));
  size_t quote = result.find('"');
  if (quote != std::string::npos) {
    result.erase(0, quote + 1);
    quote = result.find('"');
    if (quote != std::string::npos) result.resize(quote);
  }
  size_t separator = result.find_last_of("\\/");
  if (separator != std::string::npos) result.erase(0, separator + 1);
  // A leading dot covers "." and ".." and keeps uploads from making hidden files; a NUL
  // would cut the name short in the file system.
  if (result.empty() || result.front() == '.' || result.find('\0') != std::string::npos) return false;
  name = std::move(result);
  return true;
}

}  // namespace

CUploadPart::CUploadPart(std::string boundary_text) : boundary(std::move(boundary_text)) {}

bool CUploadPart::Fail() {
  failed = true;
  head_line.clear();
  held.clear();
  return false;
}

bool CUploadPart::ParseHead(Chunk& chunk) {
  if (failed) return false;
  if (head_done) {
    TakeContent(chunk);
    return true;
  }
  complete = 0;

  size_t position = 0;
  bool ended = false;
  while (position < chunk.size() && !ended) {
    uint8_t byte = chunk[position++];
    if (++head_length > kMaxHeadLength) return Fail();
    if (byte != kLf) {
      if (++head_line_length > kMaxHeadLineLength) return Fail();
      if (byte != kCr) head_line.push_back(static_cast<char>(byte));
      continue;
    }
    bool delimiter = IsDelimiterLine(head_line, head_line_length);
    if (delimiter) ++delimiters_seen;
    // Lines before the first delimiter line are preamble.
    if (delimiters_seen > 0) {
      if (head_line.empty() || (delimiter && delimiters_seen == 2)) {
        ended = true;
      } else {
        size_t colon = head_line.find(':');
        if (colon != std::string::npos) {
          std::string_view line(head_line);
          headers[LowerAscii(line.substr(0, colon))] = std::string(TrimStart(line.substr(colon + 1)));
        }
      }
    }
    head_line.clear();
    head_line_length = 0;
  }
  if (!ended) {
    chunk.clear();
    return true;
  }

  std::string name;
  if (!TakeFileName(HeaderValue("content-disposition"), name)) return Fail();
  file_name = std::move(name);
  head_done = true;
  head_line = std::string();
  chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(position));
  TakeContent(chunk);
  return true;
}

void CUploadPart::TakeContent(Chunk& chunk) {
  if (complete) {
    chunk.clear();
    return;
  }
  const size_t limit = boundary.size() + kDelimiterSlack;
  size_t start = held.size();
  chunk.insert(chunk.begin(), held.begin(), held.end());
  held.clear();

  // Everything before `cut` is content. It stays before the line break that precedes the
  // current line while that line may still be the delimiter line, and otherwise only a
  // trailing CR (which may open a CR LF) stays behind it. Runs of bytes without a line feed
  // are skipped with memchr, so binary content costs little per byte.
  const uint8_t* data = chunk.data();
  const size_t size = chunk.size();
  size_t cut = 0;
  size_t i = start;
  while (i < size) {
    if (line_candidate) {
      // The bytes that still leave the line short enough to be the delimiter line.
      const size_t room = limit > line_length ? limit - line_length : 0;
      const size_t window = std::min(size - i, room);
      const void* lf = memchr(data + i, kLf, window);
      const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : i + window;
      for (size_t k = i; k < end;) {  // the line's text is kept without its CRs
        const void* cr = memchr(data + k, kCr, end - k);
        const size_t stop = cr != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - data) : end;
        line_text.append(reinterpret_cast<const char*>(data + k), stop - k);
        k = stop + 1;
      }
      line_length += end - i;
      i = end;
      if (i == size) break;
      if (data[i] != kLf) {
        // This byte makes the line too long for the delimiter line.
        ++line_length;
        line_candidate = false;
        line_text.clear();
        cut = data[i] == kCr ? i : i + 1;
        ++i;
        continue;
      }
    } else {
      // The rest of a long line up to its LF is content; only a CR at its end waits.
      const void* lf = memchr(data + i, kLf, size - i);
      const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : size;
      line_length += end - i;
      if (end > i) cut = data[end - 1] == kCr ? end - 1 : end;
      i = end;
      if (i == size) break;
    }
    // data[i] is a line feed.
    if (line_candidate && IsDelimiterLine(line_text, line_length)) {
      complete = 1;
      chunk.resize(cut);
      line_text = std::string();
      return;
    }
    cut = (i > 0 && data[i - 1] == kCr) ? i - 1 : i;
    line_text.clear();
    line_length = 0;
    line_candidate = true;
    ++i;
  }
  held.assign(chunk.begin() + static_cast<std::ptrdiff_t>(cut), chunk.end());
  chunk.resize(cut);
}

void CUploadPart::EndOfBody() {
  if (!head_done || complete) return;
  // Held bytes are the line break before the current line and that line, so none of them is
  // content when the line is the delimiter line.
  if (line_candidate && IsDelimiterLine(line_text, line_length)) {
    complete = 1;
    line_text = std::string();
  }
  held.clear();
}

std::string CUploadPart::HeaderValue(std::string_view name) const {
  auto found = headers.find(LowerAscii(name));
  return found == headers.end() ? std::string() : found->second;
}

bool CUploadPart::IsDelimiterLine(std::string_view text, size_t length) const {
  return length <= boundary.size() + kDelimiterSlack && text.find(boundary) != std::string_view::npos;
}

bool CUploadPart::FindDelimiter(const Chunk& chunk, size_t& offset) const {
  size_t position = 0;
  std::string text;
  for (;;) {
    size_t line_start = position;
    if (!ReadLine(chunk, chunk.size(), position, text)) return false;
    if (IsDelimiterLine(text, position - line_start - 1)) {
      offset = line_start;
      return true;
    }
  }
}

void CUploadPart::CutAtDelimiter(Chunk& chunk) {
  size_t offset = 0;
  complete = FindDelimiter(chunk, offset) ? 1 : 0;
  if (!complete) return;
  size_t keep = 0;
  if (offset >= 2 && chunk[offset - 2] == kCr) {
    keep = offset - 2;
  } else if (offset >= 1) {
    keep = offset - 1;
  }
  chunk.resize(keep);
}

bool CUploadPart::ReadLine(const Chunk& chunk, size_t end, size_t& position, std::string& text) {
  text.clear();
  while (position < end) {
    uint8_t byte = chunk[position++];
    if (byte == kLf) return true;
    if (byte != kCr) text.push_back(static_cast<char>(byte));
  }
  return false;
}
