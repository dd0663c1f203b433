// File transmission: hidden targets and folders are decided, the file is opened, a
// conditional request is answered with 304, a GET's byte range with 206 (or 416), and
// otherwise the head of a "200 OK" is written. Small bodies go out in the same send as the
// head; larger ones follow with sendfile(2), exactly as many bytes as the Content-length
// announced.
#include <algorithm>
#include <cerrno>

#include "http/request_socket.h"
#include "response/http_date.h"
#include "platform/ascii.h"
#include "platform/file_system.h"
#include "response/byte_range.h"
#include "response/content_types.h"
#include "response/resource_strings.h"

bool CRequestSocket::StartFileResponse() {
  uint32_t attributes = request->file_attributes;
  if (attributes & platform::kAttributeHidden) {
    WriteErrorResponse(STR_STATUS_403);
    return false;
  }
  if (attributes & platform::kAttributeFolder) {
    if (Settings().allow_listing != 0) {
      WriteStatus(STR_STATUS_200);
      // Names are UTF-8 bytes: without a charset, browsers read the page in a legacy code
      // page, and clients such as rclone refuse a listing without a type.
      WriteHeader("Content-type", "text/html; charset=utf-8");
      AppendText("\r\n");
      return true;
    }
    WriteErrorResponse(STR_STATUS_403);
    return false;
  }
  file = platform::InputFile::Open(request->file_path);
  if (!file) {
    WriteErrorResponse(STR_STATUS_503);
    return false;
  }
  platform::FileTime written{};
  bool time_known = file->LastWriteTime(written);
  std::optional<int64_t> file_time;
  if (time_known) file_time = TimeFromUtcFields(UtcFieldsOf(written.seconds));
  std::string since = request->HeaderValue("If-Modified-Since");
  int64_t since_time = 0;
  if (!since.empty() && ParseHttpDate(since, since_time) && file_time && *file_time <= since_time) {
    WriteStatus(STR_STATUS_304);
    file.reset();
    AppendText("\r\n");
    return false;
  }
  const int64_t size = file->Size();
  ByteRange range = RequestedRange(file_time);
  if (range.kind == ByteRange::kUnsatisfiable) {
    file.reset();
    WriteStatus(STR_STATUS_416);
    WriteContentRange(range, size);
    AppendText("\r\n");
    return false;
  }
  const bool part = range.kind == ByteRange::kPart;
  WriteStatus(part ? STR_STATUS_206 : STR_STATUS_200);
  AddContentTypeHeader();
  file_offset = part ? range.first : 0;
  file_remaining = part ? range.last - range.first + 1 : size;
  WriteNumberHeader("Content-length", file_remaining);
  if (part) WriteContentRange(range, size);
  if (time_known) WriteHeader("Last-Modified", KeptFileHttpDate(written));
  // Download managers and media players look for it before they resume or seek.
  WriteHeader("Accept-Ranges", "bytes");
  AppendText("\r\n");
  return true;
}

void CRequestSocket::AddContentTypeHeader() {
  std::string_view type;
  if (ContentTypeOf(request->file_path, type)) WriteHeader("Content-type", type);
}

ByteRange CRequestSocket::RequestedRange(const std::optional<int64_t>& file_time) const {
  // A HEAD (or any other method) keeps the whole file's head.
  std::string range = request->HeaderValue("Range");
  if (range.empty() || !ascii::EqualsIgnoringCase(request->method, "get")) return {};
  if (request->headers.contains("if-range")) {
    // We have no entity tags, so only a date can match: the client's copy is ours only when
    // it was sent with exactly this Last-Modified.
    int64_t copy_time = 0;
    if (!ParseHttpDate(request->HeaderValue("If-Range"), copy_time) || !file_time || *file_time != copy_time) return {};
  }
  return ParseByteRange(range, file->Size());
}

void CRequestSocket::StartBody() {
  if (!file) {
    StartListing();  // the rest of the page follows batch by batch as the socket drains
    return;
  }
  if (file_remaining > kInlineFileLimit) return;  // streamed by SendFileChunk after the head
  // A small file travels with its head: read it whole into the buffer.
  size_t want = static_cast<size_t>(file_remaining);
  size_t at = static_cast<size_t>(response.out_length);
  if (response.buffer.size() < at + want) response.buffer.resize(at + want);
  size_t got = 0;
  while (got < want) {
    size_t n = file->ReadAt(response.buffer.data() + at + got, want - got, file_offset + static_cast<int64_t>(got));
    if (n == 0) break;  // shorter than announced: the body ends early
    got += n;
  }
  response.out_length += static_cast<int64_t>(got);
  file.reset();
  file_remaining = 0;
}

bool CRequestSocket::SendFileChunk() {
  if (!file || file_remaining <= 0) {
    file.reset();
    return true;
  }
  int64_t n = SendFile(file->Descriptor(), &file_offset, std::min(file_remaining, kSendFileChunk));
  if (n < 0) return GetLastError() == EWOULDBLOCK || GetLastError() == EINTR;
  if (n == 0) {
    file.reset();  // the file shrank while it was sent: the body ends early
    file_remaining = 0;
    return true;
  }
  file_remaining -= n;
  body_bytes_sent += n;
  if (file_remaining <= 0) file.reset();
  return true;
}
