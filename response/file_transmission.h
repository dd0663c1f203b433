// File transmission: the head of a file or folder answer, and the body of a small file put
// after it. Hidden targets and folders are decided, the file is opened, a conditional request
// is answered with 304, a GET's byte range with 206 (or 416), and otherwise the head of a
// "200 OK" is written. What is left to send of the file stays open in a FileStream, which the
// connection sends with sendfile(2): exactly as many bytes as the Content-length announced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "response/response_buffer.h"
#include "response/server_settings.h"

// Tuning constants; the bytes on the wire do not depend on them.
constexpr int64_t kInlineFileLimit = 16 * 1024;  // smaller files go out with the head in one send
constexpr int64_t kSendFileChunk = 4 * 1024 * 1024;

// What a GET or HEAD asks of the file or folder it was mapped to. The path and the views must
// outlive the call they are passed to.
struct FileRequest {
  const std::string& file_path;
  uint32_t file_attributes = 0;
  bool get = false;                     // a HEAD (or any other method) keeps the whole file's head
  std::string_view if_modified_since;  // the headers' values, empty when absent
  std::string_view range;
  bool has_if_range = false;
  std::string_view if_range;
};

// The part of a file still to send after the head, while `file` is open.
struct FileStream {
  std::unique_ptr<platform::InputFile> file;
  int64_t offset = 0;     // where the next byte comes from
  int64_t remaining = 0;  // how many are left
};

struct FileAnswer {
  uint16_t status_id = 0;    // the status written
  bool body_follows = false;  // a listing (no file in the stream) or the file's bytes
};

// Writes the whole head of the answer to `request` into `out` (Server from `settings`),
// opening the file into `stream` when its bytes follow.
FileAnswer StartFileResponse(ResponseBuffer& out, const ServerSettings& settings, const FileRequest& request,
                             FileStream& stream);
// A body of at most kInlineFileLimit bytes is read into `out` after the head, and the file
// let go; a larger one is left in `stream`. A file shorter than announced ends the body early.
void PutSmallFileBody(ResponseBuffer& out, FileStream& stream);
