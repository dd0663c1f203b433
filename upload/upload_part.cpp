// CUploadPart: the parts of a multipart/form-data body, read receive by receive. Each head
// is gathered line by line across receives; a file part's content goes to the sink as soon as
// no later byte can make it part of the delimiter line, and the rest is held until the next
// receive.
#include "upload/upload_part.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/ascii.h"

namespace {

constexpr uint8_t kLf = 10;
constexpr uint8_t kCr = 13;

// The value of the first "filename=" parameter of a content-disposition value, without its
// quotes; false when there is none. Parameters are cut at each ";" outside double quotes, so a
// quoted name keeps its ";", and only text outside quotes names a parameter. A quoted value
// ends at the next quote (a backslash stays as it is: old browsers send whole Windows paths);
// a quote that never closes runs to the end of the value.
bool FileNameParameter(std::string_view disposition, std::string& value) {
  std::string_view piece;
  while (CutParameter(disposition, piece, true)) {
    const size_t name_end = std::min(piece.find('"'), piece.size());
    if (piece.substr(0, name_end).find("filename=") != std::string_view::npos) {
      value.assign(ascii::Trim(piece.substr(piece.find('=') + 1)));
      size_t quote = value.find('"');
      if (quote != std::string::npos) {
        value.erase(0, quote + 1);
        quote = value.find('"');
        if (quote != std::string::npos) value.resize(quote);
      }
      return true;
    }
  }
  return false;
}

std::string WithoutCr(std::string_view line) {
  std::string text;
  for (char c : line) {
    if (c != '\r') text += c;
  }
  return text;
}

// The name an upload is stored under, from the parameter's value (which keeps the bare name,
// folders cut off); false when we refuse it.
bool AcceptFileName(std::string& value, std::string& name) {
  size_t separator = value.find_last_of("\\/");
  if (separator != std::string::npos) value.erase(0, separator + 1);
  // A leading dot covers "." and ".." and keeps uploads from making hidden files. A control
  // byte has no place in a name: a NUL would cut it short in the file system, and the others
  // would reach every visitor's listing and every terminal that shows it.
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (value.empty() || value.front() == '.' || control) return false;
  name = std::move(value);
  return true;
}

}  // namespace

bool CutParameter(std::string_view& rest, std::string_view& piece, bool quotes_hold_separators) {
  if (rest.empty()) return false;
  size_t end = 0;
  bool quoted = false;
  while (end < rest.size() && (quoted || rest[end] != ';')) {
    if (quotes_hold_separators && rest[end] == '"') quoted = !quoted;
    ++end;
  }
  piece = rest.substr(0, end);
  rest.remove_prefix(end < rest.size() ? end + 1 : end);
  return true;
}

CUploadPart::CUploadPart(std::string boundary_text) : boundary(std::move(boundary_text)) {}

bool CUploadPart::Fail() {
  failed = true;
  head_line.clear();
  held.clear();
  return false;
}

void CUploadPart::StartPart() {
  in_part = true;
  head_length = 0;
  headers.clear();
}

bool CUploadPart::ParseHead(std::span<const uint8_t> bytes, size_t& used) {
  used = 0;
  if (failed) return false;
  if (head_done || closed) return true;

  size_t position = 0;  // in `bytes`
  for (;;) {
    if (skipping) {
      // The content of a part without a file name is looked through for its delimiter line
      // and dropped.
      const std::span<const uint8_t> rest = bytes.subspan(position);
      size_t line_end = 0;
      const Delimiter found = ScanContent(rest, nullptr, line_end);
      if (!file_seen) {
        skipped_length += found == Delimiter::kNone ? rest.size() : line_end;
        if (skipped_length > kMaxSkippedLength) return Fail();
      }
      if (found == Delimiter::kNone) {
        used = bytes.size();
        return true;
      }
      skipping = false;
      position += line_end;
      if (found == Delimiter::kClose) {
        closed = true;
        used = position;
        return true;
      }
      StartPart();
    }

    bool ended = false;
    Delimiter ending = Delimiter::kNone;  // the delimiter line that ended the head, if one did
    while (position < bytes.size() && !ended) {
      uint8_t byte = bytes[position++];
      if (++head_length > kMaxHeadLength) return Fail();
      if (byte != kLf) {
        if (++head_line_length > kMaxHeadLineLength) return Fail();
        head_line.push_back(static_cast<char>(byte));
        continue;
      }
      // Only CRs at the line's end end it; one inside is kept, so that a file name holding
      // one is refused rather than stored without it. Delimiter lines are read without CRs,
      // as in the content.
      while (!head_line.empty() && head_line.back() == '\r') head_line.pop_back();
      const Delimiter delimiter = HeadLineKind();
      if (!in_part) {
        // Lines before the first delimiter line are preamble.
        if (delimiter == Delimiter::kClose) {
          closed = true;
          used = position;
          return true;
        }
        if (delimiter == Delimiter::kPart) StartPart();
      } else if (head_line.empty() || delimiter != Delimiter::kNone) {
        ended = true;
        ending = delimiter;
      } else {
        size_t colon = head_line.find(':');
        if (colon != std::string::npos) {
          std::string_view line(head_line);
          headers[ascii::ToLower(line.substr(0, colon))] = std::string(ascii::TrimStart(line.substr(colon + 1)));
        }
      }
      head_line.clear();
      head_line_length = 0;
    }
    if (!ended) {
      used = bytes.size();
      return true;
    }

    // An empty "filename=" is a file field with no file chosen: nothing to store or refuse.
    std::string value;
    if (FileNameParameter(HeaderValue("content-disposition"), value) && !value.empty()) {
      file_seen = true;
      std::string sent = value;
      if (!AcceptFileName(value, file_name)) {
        // "dir/" leaves no name of its own: say what was sent.
        refused_name = value.empty() ? std::move(sent) : std::move(value);
      }
      head_done = true;
      head_line = std::string();
      used = position;
      // A head that ends at the delimiter line is a part with no content.
      if (ending != Delimiter::kNone) {
        complete = 1;
        closed = ending == Delimiter::kClose;
      }
      return true;
    }

    // A part without a file name, such as a text field sent before the file: before the
    // first file part its head counts against the bound on skipped parts, and the next part
    // is read.
    if (!file_seen) {
      skipped_length += head_length;
      if (skipped_length > kMaxSkippedLength) return Fail();
    }
    headers.clear();
    if (ending == Delimiter::kClose) {
      closed = true;
      used = position;
      return true;
    }
    if (ending == Delimiter::kPart) {
      StartPart();  // the part had no content: the delimiter line that ended its head opens the next one
    } else {
      skipping = true;
    }
  }
}

size_t CUploadPart::CutAtDelimiter(std::span<const uint8_t> bytes, ContentSink& sink) {
  if (complete) return 0;
  size_t line_end = 0;
  const Delimiter found = ScanContent(bytes, &sink, line_end);
  if (found == Delimiter::kNone) return bytes.size();
  complete = 1;
  closed = found == Delimiter::kClose;
  return line_end;
}

void CUploadPart::NextPart() {
  if (!complete || closed) return;
  head_done = false;
  complete = 0;
  file_name.clear();
  refused_name.clear();
  StartPart();
}

void CUploadPart::Release(size_t cut, std::span<const uint8_t> bytes, ContentSink* sink) {
  if (sink == nullptr || cut == 0) return;
  const size_t from_held = std::min(cut, held.size());
  if (from_held > 0) sink->Write(held.data(), from_held);
  if (cut > from_held) sink->Write(bytes.data(), cut - from_held);
}

CUploadPart::Delimiter CUploadPart::ScanContent(std::span<const uint8_t> bytes, ContentSink* sink, size_t& line_end) {
  const size_t limit = boundary.size() + kDelimiterSlack;
  const uint8_t* data = bytes.data();
  const size_t size = bytes.size();
  const size_t start = held.size();
  // The byte before bytes[at], which may be the last one held.
  auto before = [&](size_t at) -> uint8_t { return at > 0 ? data[at - 1] : start > 0 ? held.back() : 0; };

  // Positions count over the held bytes followed by `bytes`; everything before `cut` is
  // content. It stays before the line break that precedes the current line while that line
  // may still be the delimiter line, and otherwise only a trailing CR (which may open a CR
  // LF) stays behind it. Runs of bytes without a line feed are skipped with memchr, so binary
  // content costs little per byte.
  size_t cut = 0;
  size_t i = 0;  // in `bytes`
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
        cut = start + (data[i] == kCr ? i : i + 1);
        ++i;
        continue;
      }
    } else {
      // The rest of a long line up to its LF is content; only a CR at its end waits.
      const void* lf = memchr(data + i, kLf, size - i);
      const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : size;
      line_length += end - i;
      if (end > i) cut = start + (data[end - 1] == kCr ? end - 1 : end);
      i = end;
      if (i == size) break;
    }
    // data[i] is a line feed.
    const Delimiter found = line_candidate ? KindOfLine(line_text, line_length) : Delimiter::kNone;
    if (found != Delimiter::kNone) {
      line_end = i + 1;
      line_text.clear();
      line_length = 0;
      line_candidate = true;
      Release(cut, bytes, sink);
      held.clear();
      return found;
    }
    cut = start + i - (before(i) == kCr ? 1 : 0);
    line_text.clear();
    line_length = 0;
    line_candidate = true;
    ++i;
  }
  Release(cut, bytes, sink);
  // What may still turn into the delimiter line is kept: the held bytes from `cut` on, then
  // the rest of `bytes`.
  if (cut < start) {
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(cut));
    held.insert(held.end(), data, data + size);
  } else {
    held.assign(data + (cut - start), data + size);
  }
  return Delimiter::kNone;
}

void CUploadPart::EndOfBody() {
  if (failed || closed) return;
  // Held bytes are the line break before the current line and that line, so none of them is
  // content when the line is the delimiter line.
  const Delimiter last = line_candidate ? KindOfLine(line_text, line_length) : Delimiter::kNone;
  if (head_done && !complete) {
    if (last != Delimiter::kNone) {
      complete = 1;
      closed = last == Delimiter::kClose;
    }
  } else if (skipping) {
    closed = last == Delimiter::kClose;
  } else if (!head_done) {
    while (!head_line.empty() && head_line.back() == '\r') head_line.pop_back();
    closed = HeadLineKind() == Delimiter::kClose;
  }
  line_text = std::string();
  head_line = std::string();
  held.clear();
}

std::string CUploadPart::HeaderValue(std::string_view name) const {
  auto found = headers.find(ascii::ToLower(name));
  return found == headers.end() ? std::string() : found->second;
}

bool CUploadPart::IsDelimiterLine(std::string_view text, size_t length) const {
  return KindOfLine(text, length) != Delimiter::kNone;
}

CUploadPart::Delimiter CUploadPart::HeadLineKind() const {
  return head_line.find('\r') == std::string::npos ? KindOfLine(head_line, head_line_length)
                                                    : KindOfLine(WithoutCr(head_line), head_line_length);
}

CUploadPart::Delimiter CUploadPart::KindOfLine(std::string_view text, size_t length) const {
  if (length > boundary.size() + kDelimiterSlack || text.size() < 2 + boundary.size()) return Delimiter::kNone;
  if (text.compare(0, 2, "--") != 0 || text.compare(2, boundary.size(), boundary) != 0) return Delimiter::kNone;
  std::string_view rest = text.substr(2 + boundary.size());
  const bool close = rest.starts_with("--");
  if (close) rest.remove_prefix(2);
  // Transport padding: white space may follow, nothing else.
  for (char c : rest) {
    if (!ascii::IsWhite(c)) return Delimiter::kNone;
  }
  return close ? Delimiter::kClose : Delimiter::kPart;
}

