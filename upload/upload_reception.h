// UploadReception: the body of one POST, receive by receive. It has the part parser find the
// first file part's name and content, writes that content as it comes into a file in the
// upload folder that has no name yet, reserves the final name while it does, and on the
// part's closing delimiter line gives the file that name (commit); on any failure, or when it
// is released or destroyed first, the file goes and the name is free again (roll back).
//
// It knows nothing of sockets or connections: the connection hands it each receive's bytes,
// what the head said of the body, and the settings snapshot of the request, and turns the
// result into its own state. One object serves one request; everything runs on the thread of
// the loop that delivers the connection's notifications.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "response/server_settings.h"
#include "upload/upload_part.h"

// What became of an upload after a receive of its body.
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

  // Takes one receive: its first `received` bytes are at the front of `area`, and the first
  // `consumed` of them belong to the head. `body_received` counts every body byte, whatever
  // becomes of the upload, so that the connection can drain the rest exactly; bytes behind
  // the declared length are no body (SentPastBody() tells of them). `area` is worked on in
  // place and given back with its length. kUploadGoingOn while more is expected; on
  // kUploadStored and kUploadFailed the file and the part parser are let go already.
  // `settings` is read during the call only: the same snapshot for every call of a request.
  UploadResult Receive(const ServerSettings& settings, const UploadRequest& request, int64_t& body_received,
                       Chunk& area, size_t received, size_t consumed);
  // Lets the file and the parser go. Only a finished upload is ever stored: an unfinished
  // one's file is removed, and its name is free for another upload again.
  void Release();
  // The request ends with its body still arriving (the client went away, or the host
  // stopped first): reported as cut off, then released.
  void Abandon();

  bool InProgress() const { return part_ != nullptr || file_ != nullptr; }
  bool SentPastBody() const { return sent_past_body_; }
  const UploadOutcome& outcome() const { return outcome_; }

 private:
  // Records why the upload failed (the first cause found wins); returns kUploadFailed.
  UploadResult Failed(std::string_view why, int error = 0);

  std::unique_ptr<CUploadPart> part_;
  // While open, a file in the upload folder with no name yet (or a hidden temporary file
  // where the file system has no unnamed files); `reserved_key_` is reserved for it.
  std::unique_ptr<platform::OutputFile> file_;
  std::string final_path_;    // where the stored file goes once it is complete
  std::string reserved_key_;  // the full path reserved for this upload, while reserved
  bool sent_past_body_ = false;
  UploadOutcome outcome_;
};
