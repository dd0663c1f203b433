// File transmission: the head of a file or folder answer, and the body of a file after it.
// Hidden targets and folders are decided, the file is opened, a conditional request is
// answered with 304, a GET's byte range with 206 (or 416), and otherwise the head of a
// "200 OK" is written. What a GET is to get of the file is a FileBody: a small one is put
// after the head at once, a larger one is sent from the file (sendfile(2)) as the socket
// drains: exactly as many bytes as the Content-length announced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/server_settings.h"
#include "platform/file_system.h"
#include "response/body_source.h"
#include "response/response_buffer.h"

// Tuning constants; the bytes on the wire do not depend on them.
constexpr int64_t kInlineFileLimit = 16 * 1024;  // smaller files go out with the head in one send
// The most one sendfile call of a download sends before every other ready socket has its
// turn: a call runs until the kernel has taken its bytes, which on loopback means delivered,
// and 4 MiB calls of a few downloads kept a small GET waiting 10 ms. A lone download is no
// slower for it.
constexpr int64_t kSendFileChunk = 256 * 1024;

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

// A range of an open file, the body of a file answer. It owns the file until the last byte
// has gone (or the file turned out shorter than announced: the body then ends early).
class FileBody final : public BodySource {
 public:
  // The `length` bytes of `file` from `offset` on; `file` must be open.
  FileBody(std::unique_ptr<platform::InputFile> file, int64_t offset, int64_t length);

  // Reads up to kInlineFileLimit bytes of the range into `out`.
  void Fill(BufferAppender& out) override;
  bool Ended() const override { return file_ == nullptr; }
  bool EndedShort() const override { return short_; }
  const FileSpan* Span() const override { return file_ ? &span_ : nullptr; }
  void Sent(int64_t count) override;

 private:
  void Advance(int64_t count);

  std::unique_ptr<platform::InputFile> file_;
  FileSpan span_;
  bool short_ = false;
};

struct FileAnswer {
  enum class Body { kNone, kFile, kListing };
  uint16_t status_id = 0;  // the status written
  // What follows the head: nothing, `file`, or the folder's listing page (a GET of a folder).
  Body body = Body::kNone;
  std::unique_ptr<FileBody> file = nullptr;
};

// Writes the whole head of the answer to `request` into `out` (Server from `settings`). A
// GET of a file gets the file's bytes as `file`; a HEAD's file is opened only to be answered
// and is closed again. A file that lies in the settings' upload folder (platform::LiesBelow)
// gets "Content-Security-Policy: sandbox" and "X-Content-Type-Options: nosniff" as the last
// lines of its 200, 206 or 304 head.
FileAnswer StartFileResponse(ResponseBuffer& out, const ServerSettings& settings, const FileRequest& request);
// A body of at most kInlineFileLimit bytes is read into `out` after the head at once and let
// go (`file` is then null); a larger one stays in `file`, to be sent as the socket drains. A
// body that comes out shorter than its head says clears out.keep_alive.
void PutSmallFileBody(ResponseBuffer& out, std::unique_ptr<FileBody>& file);
