// UploadReception: the body of one POST, receive by receive. It has the part parser find each
// file part of the form, in order, and stores each one on its own: the content is written as
// it comes into a file in the upload folder that has no name yet, the final name is reserved
// while it is, and on the part's delimiter line the file gets that name (commit); on a
// failure of that part, or when the reception is released or destroyed first, the file goes
// and the name is free again (roll back). A part that fails leaves the parts stored before it
// as they are, and the next part is tried as if it came alone.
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
#include <vector>

#include "common/server_settings.h"
#include "platform/file_system.h"
#include "upload/upload_part.h"

// What became of an upload so far.
enum UploadResult : int32_t {
  kUploadNone = 0,     // no body has been received
  kUploadGoingOn = 1,  // more of the body is expected
  kUploadStored = 2,   // the form has ended and every file part of it is stored
  kUploadFailed = 3,   // the form, or at least one of its file parts, was not stored
};

// Why a file part, or the form, was not stored: what the answer's status tells of the first
// failure of a form.
enum class UploadFailure : uint8_t {
  kNone = 0,
  kBadForm,         // not a form upload, no file in the form, a form that cannot be read or ends early
  kNameRefused,     // a name we do not store uploads under
  kUploadsOff,      // uploads are switched off
  kNameInProgress,  // another upload of that name is in progress
  kTooLarge,        // the process's file size limit (EFBIG), or more file parts than a form may carry
  kNoRoom,          // no room on the disk (ENOSPC, EDQUOT)
  kCannotWrite,     // the upload folder cannot be written, and every other failure
  kCutOff,          // the body was cut off: the client is gone and is answered nothing
};

// What became of one file part of a form, kept for the answer and the debug output until the
// exchange ends; or, with no name, of the form itself where it failed outside a file part
// (uploads off, no file in it, a body that ended between parts).
struct UploadOutcome {
  std::string name;          // the file name the form gave (the one refused, as sent); empty for the form
  std::string stored_path;   // where it was stored; empty when it was not
  int64_t bytes = 0;         // content bytes written, those written before a failure included
  std::string_view failure;  // why not (a literal); empty when stored
  UploadFailure kind = UploadFailure::kNone;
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
  // File parts one form may carry; the first past it is refused (kTooLarge) and ends the form,
  // so that what a form's outcomes keep stays bounded.
  static constexpr size_t kMaxFileParts = 1000;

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
  // kUploadGoingOn while more is expected; once kUploadStored or kUploadFailed the files and
  // the part parser are let go already.
  UploadResult result() const { return result_; }
  bool Finished() const { return result_ == kUploadStored || result_ == kUploadFailed; }
  // The request ends with its body still arriving (the client went away, or the host
  // stopped first): reported as cut off, the file part under way leaves nothing behind, and
  // those stored before it stay. A no-op once finished.
  void Abandon();

  bool InProgress() const { return part_ != nullptr || file_ != nullptr; }
  // Whether the upload has ended with outcomes to report: not so for the body of a request
  // that is no upload (any method but POST).
  bool HasOutcomes() const { return reported_; }
  // One per file part of the form, in order, and one for the form where it failed outside a
  // file part.
  const std::vector<UploadOutcome>& outcomes() const { return outcomes_; }
  // The kind of the form's first failure; kNone when it was stored whole.
  UploadFailure first_failure() const { return first_failure_; }

 private:
  // The stored bytes' way into the destination file of the file part under way: the first
  // failed write is kept (with its errno), and nothing is written after it. Without a file
  // (a refused part) the content is dropped.
  class FileSink final : public ContentSink {
   public:
    explicit FileSink(UploadReception& owner) : owner_(owner) {}
    void Write(const uint8_t* data, size_t size) override;
    int error = 0;
    bool failed = false;

   private:
    UploadReception& owner_;
  };

  // Hands `body` to the part parser, storing each file part as its delimiter line arrives.
  void ReadParts(const ServerSettings& settings, std::span<const uint8_t> body);
  // A file part's head is read: records its outcome, reserves its name and makes the
  // destination, or records why not.
  void BeginFilePart(const ServerSettings& settings);
  // The file part's content is complete: gives its file the final name.
  void EndFilePart(const ServerSettings& settings);
  // The body has ended: what it ended is decided.
  void EndOfBody(const ServerSettings& settings);
  // The file part under way failed: its file goes and its name is free again; the first
  // cause found wins.
  void FailPart(std::string_view why, UploadFailure kind, int error = 0);
  // The form failed outside a file part.
  void FailForm(std::string_view why, UploadFailure kind);
  // The form has ended: the result follows from the first failure; everything is let go.
  void Finish();
  // Lets the file part's file go (removed unless stored) and frees its name.
  void ReleaseFile();
  // Lets the file and the parser go. Only a finished file part is ever stored: an
  // unfinished one's file is removed, and its name is free for another upload again.
  void Release();

  std::unique_ptr<CUploadPart> part_;
  // While open, a file in the upload folder with no name yet (or a hidden temporary file
  // where the file system has no unnamed files); `reserved_key_` is reserved for it.
  std::unique_ptr<platform::OutputFile> file_;
  std::string final_path_;    // where the stored file goes once it is complete
  std::string reserved_key_;  // the full path reserved for this upload, while reserved
  FileSink sink_{*this};
  bool part_open_ = false;    // outcomes_.back() is the file part under way
  size_t file_parts_ = 0;     // file parts begun
  UploadResult result_ = kUploadNone;
  UploadFailure first_failure_ = UploadFailure::kNone;
  bool reported_ = false;
  std::vector<UploadOutcome> outcomes_;
};
