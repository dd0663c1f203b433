// File transmission: the answer's head from the file's state and the request's conditions,
// and a small file's body read in after it.
#include "response/file_transmission.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/http_date.h"
#include "common/resource_strings.h"
#include "response/byte_range.h"
#include "response/content_types.h"

namespace {

// The byte range a GET's Range header asks of the open file, honoured only when its
// If-Range (if any) is the date `file_time` (the Last-Modified sent); kWhole otherwise.
ByteRange RequestedRange(const FileRequest& request, const std::optional<int64_t>& file_time, int64_t size) {
  if (request.range.empty() || !request.get) return {};
  if (request.has_if_range) {
    // We have no entity tags, so only a date can match: the client's copy is ours only when
    // it was sent with exactly this Last-Modified.
    int64_t copy_time = 0;
    if (!ParseHttpDate(request.if_range, copy_time) || !file_time || *file_time != copy_time) return {};
  }
  return ParseByteRange(request.range, size);
}

// Whether the file's first kCharsetCheckSize bytes are UTF-8: most text files here are, and
// without the charset a browser shows them in a legacy code page. A file that cannot be read
// is not.
bool StartsAsUtf8(platform::InputFile& file) {
  char start[kCharsetCheckSize];
  const size_t want = static_cast<size_t>(std::min<int64_t>(file.Size(), kCharsetCheckSize));
  size_t got = 0;
  while (got < want) {
    const size_t n = file.ReadAt(start + got, want - got, static_cast<int64_t>(got));
    if (n == 0) return false;
    got += n;
  }
  return IsUtf8(std::string_view(start, got), file.Size() > static_cast<int64_t>(kCharsetCheckSize));
}

FileAnswer Refused(ResponseBuffer& out, const ServerSettings& settings, uint16_t id) {
  out.WriteStatusLine(ResourceView(id), settings.host_name);
  out.EndHead();
  return {.status_id = id};
}

// What a visitor uploaded is shown by the browser as an opaque page with no script, whatever
// its type or content, so that it cannot act on the share's origin for whoever opens it.
void WriteUploadedContentHeaders(ResponseBuffer& out) {
  out.WriteHeader("Content-Security-Policy", "sandbox");
  out.WriteHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

FileBody::FileBody(std::unique_ptr<platform::InputFile> file, int64_t offset, int64_t length)
    : file_(std::move(file)), span_{file_->Descriptor(), offset, length} {
  if (length <= 0) file_.reset();
}

void FileBody::Advance(int64_t count) {
  span_.offset += count;
  span_.length -= count;
  if (span_.length <= 0) file_.reset();
}

void FileBody::Fill(BufferAppender& out) {
  const size_t want = static_cast<size_t>(std::min(span_.length, kInlineFileLimit));
  uint8_t* room = out.Reserve(want);
  size_t got = 0;
  while (got < want) {
    size_t n = file_->ReadAt(room + got, want - got, span_.offset + static_cast<int64_t>(got));
    if (n == 0) break;
    got += n;
  }
  out.Commit(got);
  if (got < want) {
    file_.reset();  // shorter than announced: the body ends early
    short_ = true;
    return;
  }
  Advance(static_cast<int64_t>(got));
}

void FileBody::Sent(int64_t count) {
  if (count == 0) {
    file_.reset();  // the file shrank while it was sent: the body ends early
    short_ = true;
    return;
  }
  Advance(count);
}

FileAnswer StartFileResponse(ResponseBuffer& out, const ServerSettings& settings, const FileRequest& request) {
  const std::string_view host = settings.host_name;
  const uint32_t attributes = request.file_attributes;
  if (attributes & platform::kAttributeHidden) return Refused(out, settings, STR_STATUS_403);
  if (attributes & platform::kAttributeFolder) {
    if (settings.allow_listing == 0) return Refused(out, settings, STR_STATUS_403);
    out.WriteStatusLine(ResourceView(STR_STATUS_200), host);
    // Names are UTF-8 bytes: without a charset, browsers read the page in a legacy code
    // page, and clients such as rclone refuse a listing without a type.
    out.WriteHeader("Content-type", "text/html; charset=utf-8");
    out.EndHeadOfUnsizedBody();
    return {.status_id = STR_STATUS_200, .body = request.get ? FileAnswer::Body::kListing : FileAnswer::Body::kNone};
  }
  std::unique_ptr<platform::InputFile> file = platform::InputFile::Open(request.file_path);
  if (!file) return Refused(out, settings, STR_STATUS_503);
  platform::FileTime written{};
  bool time_known = file->LastWriteTime(written);
  std::optional<int64_t> file_time;
  if (time_known) file_time = ClampedSeconds(written);
  const bool uploaded = !settings.upload_folder.empty() && platform::LiesBelow(request.file_path, settings.upload_folder);
  int64_t since_time = 0;
  if (!request.if_modified_since.empty() && ParseHttpDate(request.if_modified_since, since_time) && file_time &&
      *file_time <= since_time) {
    // The browser shows its stored copy with the headers of this answer merged in: a copy
    // kept from before the file was counted as uploaded gets the sandbox too.
    out.WriteStatusLine(ResourceView(STR_STATUS_304), host);
    if (uploaded) WriteUploadedContentHeaders(out);
    out.EndHead();
    return {.status_id = STR_STATUS_304};
  }
  const int64_t size = file->Size();
  ByteRange range = RequestedRange(request, file_time, size);
  if (range.kind == ByteRange::kUnsatisfiable) {
    out.WriteStatusLine(ResourceView(STR_STATUS_416), host);
    out.WriteContentRange(range, size);
    out.EndHead();
    return {.status_id = STR_STATUS_416};
  }
  const bool part = range.kind == ByteRange::kPart;
  const uint16_t status = part ? STR_STATUS_206 : STR_STATUS_200;
  out.WriteStatusLine(ResourceView(status), host);
  std::string_view type;
  if (ContentTypeOf(request.file_path, type)) {
    if (TextTypeWithoutCharset(type) && StartsAsUtf8(*file)) {
      out.WriteHeader("Content-type", std::string(type) + "; charset=utf-8");
    } else {
      out.WriteHeader("Content-type", type);
    }
  }
  const int64_t offset = part ? range.first : 0;
  const int64_t length = part ? range.last - range.first + 1 : size;
  out.WriteContentLength(length);
  if (part) out.WriteContentRange(range, size);
  if (time_known) out.WriteHeader("Last-Modified", KeptFileHttpDate(written));
  // Download managers and media players look for it before they resume or seek.
  out.WriteHeader("Accept-Ranges", "bytes");
  if (uploaded) WriteUploadedContentHeaders(out);
  out.EndHead();
  FileAnswer answer{.status_id = status};
  // A HEAD gets the head alone.
  if (request.get) {
    answer.body = FileAnswer::Body::kFile;
    answer.file = std::make_unique<FileBody>(std::move(file), offset, length);
  }
  return answer;
}

void PutSmallFileBody(ResponseBuffer& out, std::unique_ptr<FileBody>& file) {
  if (!file) return;
  const FileSpan* span = file->Span();
  if (span != nullptr && span->length > kInlineFileLimit) return;  // sent after the head
  if (span != nullptr) {
    BufferAppender appender = out.Appender();
    file->Fill(appender);
    if (file->EndedShort()) out.keep_alive = false;
  }
  file.reset();
}
