// UploadReception: the body of one POST, receive by receive. It has the part parser find the
// first file part's name and content, writes that content as it comes into a file in the
// upload folder that has no name yet, reserves the final name while it does, and on the
// part's closing delimiter line gives the file that name (commit); on any failure, or when it
// is released or destroyed first, the file goes and the name is free again (roll back).
//
// It knows nothing of sockets or connections: the exchange hands it each receive's body bytes
// as a read-only slice, what the head said of the body, and the settings snapshot of the
// request; the reception alone keeps what became of the upload. One object serves one
// request; everything runs on the thread of the loop that delivers the connection's
// notifications.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/server_settings.h"
#include "platform/file_system.h"
#include "upload/upload_part.h"

// What became of an upload so far.
enum UploadResult : int32_t {
  kUploadNone = 0,     // no body has been received
  kUploadGoingOn = 1,  // more of the body is expected
  kUploadStored = 2,   // the first part's content is stored under its name
  kUploadFailed = 3,   // nothing was stored (and nothing is left behind)
};

// What became of an upload, kept for the debug output until the exchange ends.
struct UploadOutcome {
  bool known = false;        // the upload has ended, stored or not
  std::string name;          // the file name the form gave, once read
  std::string stored_path;   // where it was stored; empty when it was not
  int64_t bytes = 0;         // content bytes written
  std::string_view failure;  // why it failed (a literal); empty when stored
  int error = 0;             // errno behind the failure, or 0
};

// What the request's head says of its body.
struct UploadRequest {
  std::string_view method;
  std::string_view content_type;  // the Content-Type header's value, empty when there is none
  int64_t content_length = 0;
};

// The boundary parameter of a Content-Type value, as sent (case kept, white space and one
// pair of enclosing quotes taken off); empty when there is none.
std::string GetBoundary(std::string_view content_type);

class UploadReception {
 public:
  UploadReception() = default;
  // An upload still under way is rolled back, as Release does.
  ~UploadReception();
  UploadReception(const UploadReception&) = delete;
  UploadReception& operator=(const UploadReception&) = delete;

  // Takes the next bytes of the body, read only and valid during the call: only bytes
  // inside the declared length, `body_ended` when they are its last (also with no bytes at
  // all: the first call comes when the head ends, with what came behind it). The first call
  // may decide at once (uploads off, not a form). Only while !Finished(). `settings` is read
  // during the call only: the same snapshot for every call of a request.
  void Receive(const ServerSettings& settings, const UploadRequest& request, std::span<const uint8_t> body,
               bool body_ended);
  // kUploadGoingOn while more is expected; once kUploadStored or kUploadFailed the file and
  // the part parser are let go already.
  UploadResult result() const { return result_; }
  bool Finished() const { return result_ == kUploadStored || result_ == kUploadFailed; }
  // The request ends with its body still arriving (the client went away, or the host
  // stopped first): reported as cut off, and nothing is left behind. A no-op once finished.
  void Abandon();

  bool InProgress() const { return part_ != nullptr || file_ != nullptr; }
  const UploadOutcome& outcome() const { return outcome_; }

 private:
  // The stored bytes' way into the destination file: the first failed write is kept (with
  // its errno), and nothing is written after it.
  class FileSink final : public ContentSink {
   public:
    explicit FileSink(UploadReception& owner) : owner_(owner) {}
    void Write(const uint8_t* data, size_t size) override;
    int error = 0;
    bool failed = false;

   private:
    UploadReception& owner_;
  };

  // Lets the file and the parser go. Only a finished upload is ever stored: an unfinished
  // one's file is removed, and its name is free for another upload again.
  void Release();
  // Records why the upload failed (the first cause found wins); returns kUploadFailed.
  UploadResult Failed(std::string_view why, int error = 0);
  // The part's head is read: reserves its name and makes the destination; false when it
  // failed (recorded).
  bool OpenDestination(const ServerSettings& settings);

  std::unique_ptr<CUploadPart> part_;
  // While open, a file in the upload folder with no name yet (or a hidden temporary file
  // where the file system has no unnamed files); `reserved_key_` is reserved for it.
  std::unique_ptr<platform::OutputFile> file_;
  std::string final_path_;    // where the stored file goes once it is complete
  std::string reserved_key_;  // the full path reserved for this upload, while reserved
  FileSink sink_{*this};
  UploadResult result_ = kUploadNone;
  UploadOutcome outcome_;
};
