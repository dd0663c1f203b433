// File transmission: hidden targets and folders are decided, the file is opened, a
// conditional request is answered with 304, and the head of a "200 OK" is written. Small
// files go out in the same send as the head; larger ones follow with sendfile(2), exactly
// as many bytes as the Content-length announced.
#include <algorithm>
#include <cerrno>

#include "http/request_socket.h"
#include "listing/http_date.h"
#include "platform/file_system.h"
#include "response/resource_strings.h"
#include "server/wyr_server.h"

bool CRequestSocket::StartFileResponse() {
  uint32_t attributes = request->file_attributes;
  if (attributes & platform::kAttributeHidden) {
    WriteErrorResponse(STR_STATUS_403);
    return false;
  }
  if (attributes & platform::kAttributeFolder) {
    if (server->allow_listing != 0) {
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
  std::string since = request->HeaderValue("If-Modified-Since");
  int64_t since_time = 0;
  if (!since.empty() && ParseHttpDate(since, since_time) && time_known) {
    std::optional<int64_t> file_time = TimeFromUtcFields(UtcFieldsOf(written.seconds));
    if (file_time && *file_time <= since_time) {
      WriteStatus(STR_STATUS_304);
      file.reset();
      AppendText("\r\n");
      return false;
    }
  }
  WriteStatus(STR_STATUS_200);
  AddContentTypeHeader();
  WriteNumberHeader("Content-length", file->Size());
  if (time_known) WriteHeader("Last-Modified", KeptFileHttpDate(written));
  AppendText("\r\n");
  file_offset = 0;
  file_remaining = file->Size();
  return true;
}

void CRequestSocket::StartBody() {
  if (!file) {
    AppendListing();
    return;
  }
  if (file_remaining > kInlineFileLimit) return;  // streamed by SendFileChunk after the head
  // A small file travels with its head: read it whole into the buffer.
  size_t want = static_cast<size_t>(file_remaining);
  size_t at = static_cast<size_t>(out_length);
  if (buffer.size() < at + want) buffer.resize(at + want);
  size_t got = 0;
  while (got < want) {
    size_t n = file->Read(buffer.data() + at + got, want - got);
    if (n == 0) break;  // shorter than announced: the body ends early
    got += n;
  }
  out_length += static_cast<int64_t>(got);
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
