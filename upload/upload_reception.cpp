// Upload body reception: the content of each file part is written as it comes into a file of
// the upload folder that has no name yet (or, where the file system has no unnamed files, a
// hidden temporary file). Only when the part's delimiter line has been seen does the file get
// a name and replace the final one, so a failed or abandoned part never touches a file that
// was already there and leaves nothing behind, however the process ends.
#include "upload/upload_reception.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "common/resource_strings.h"
#include "platform/ascii.h"

namespace {

constexpr int kTemporaryNameTries = 16;

// Final paths that an upload in progress is writing, for the whole process. A second upload
// of such a name fails at once, as it would if the file were held open without sharing.
std::set<std::string>& NamesInProgress() {
  static std::set<std::string> names;
  return names;
}

uint64_t g_temporary_counter = 0;

std::string JoinFolder(const std::string& folder, const std::string& name) {
  bool separated = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  return separated ? folder + name : folder + "/" + name;
}

std::string TemporaryPath(const std::string& folder) {
  return JoinFolder(folder, ".wyr-upload-" + std::to_string(getpid()) + "-" + std::to_string(++g_temporary_counter));
}

// Hidden temporary files of uploads in progress, made only where the file system has no
// unnamed files. A host that ends with uploads still arriving never destroys their
// connections, so what is left here is removed when the module goes away (at exit, or when
// it is unloaded).
struct UnfinishedFiles {
  ~UnfinishedFiles() {
    for (const std::string& path : paths) platform::RemoveFile(path);
  }
  std::set<std::string> paths;
};

UnfinishedFiles& Unfinished() {
  static UnfinishedFiles files;
  return files;
}

// The file an upload is written to while it arrives.
std::unique_ptr<platform::OutputFile> CreateDestination(const std::string& folder) {
  bool no_unnamed_files = false;
  std::unique_ptr<platform::OutputFile> file = platform::OutputFile::CreateUnnamed(folder, &no_unnamed_files);
  // Tries other temporary names before giving up; a clash only comes from a stray file.
  for (int attempt = 0; !file && no_unnamed_files && attempt < kTemporaryNameTries; ++attempt) {
    file = platform::OutputFile::CreateNew(TemporaryPath(folder));
  }
  if (file && !file->Path().empty()) Unfinished().paths.insert(file->Path());
  return file;
}

// Gives a whole upload its final name: linked under a hidden temporary name when it has
// none, then renamed over the final name, which replaces a file there in one step.
bool StoreAs(platform::OutputFile& file, const std::string& folder, const std::string& final_path) {
  for (int attempt = 0; file.Path().empty() && attempt < kTemporaryNameTries; ++attempt) {
    if (!file.LinkAs(TemporaryPath(folder)) && errno != EEXIST) break;
  }
  const std::string temporary = file.Path();
  if (temporary.empty()) return false;
  // Close reports a write error the kernel deferred; only then is the old file replaced.
  bool stored = file.Close() && platform::RenameFile(temporary, final_path);
  if (!stored) {
    const int error = errno;  // why, for the debug output
    platform::RemoveFile(temporary);
    errno = error;
  }
  Unfinished().paths.erase(temporary);
  return stored;
}

// An upload that ends unfinished: its file goes, named or not.
void Discard(std::unique_ptr<platform::OutputFile>& file) {
  const std::string temporary = file->Path();
  file.reset();
  if (temporary.empty()) return;
  platform::RemoveFile(temporary);
  Unfinished().paths.erase(temporary);
}

// Whether a file stored at `path` (resolved) could take over a folder's page: its name is
// one the folder's default-entry lookup picks, in any letter case (a file system that ignores
// case picks it too). The page would then redirect everyone to the visitor's file, and its
// listing and form would be gone. Wherever the upload folder lies, a link or bind mount in
// the shared folder may lead to it (FOLDER/pub -> /x/drop), which neither path's spelling
// nor their identities can rule out short of walking the whole share, so the names are
// refused in every upload folder.
bool TakesOverFolderPage(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = ascii::ToLower(std::string_view(path).substr(slash + 1));
  for (uint16_t list_id : {STR_DEFAULT_DOCUMENTS, STR_DEFAULT_PROGRAMS}) {
    std::string_view list = ResourceView(list_id);
    std::string_view entry;
    while (CutFirstName(list, entry)) {
      if (name == entry) return true;
    }
  }
  return false;
}

// Why a write or the final store failed, by its errno.
UploadFailure WriteFailure(int error) {
  if (error == ENOSPC || error == EDQUOT) return UploadFailure::kNoRoom;
  if (error == EFBIG) return UploadFailure::kTooLarge;
  return UploadFailure::kCannotWrite;
}

std::string_view WriteFailureText(int error) {
  switch (WriteFailure(error)) {
    case UploadFailure::kNoRoom: return "disk full";
    case UploadFailure::kTooLarge: return "file size limit reached";
    default: return "write failed";
  }
}

}  // namespace

std::string GetBoundary(std::string_view content_type) {
  std::string_view piece;
  while (CutParameter(content_type, piece, false)) {
    if (ascii::ContainsIgnoringCase(piece, "boundary=")) {
      std::string_view value = ascii::Trim(piece.substr(piece.find('=') + 1));
      // A quoted boundary (the form HTTP clients such as .NET's use) is the text inside the
      // quotes: the quotes never appear in the body's delimiter lines.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::string();
}

UploadReception::~UploadReception() { Release(); }

void UploadReception::FileSink::Write(const uint8_t* data, size_t size) {
  if (failed || !owner_.file_) return;
  size_t written = 0;
  if (!owner_.file_->Write(data, size, &written)) {
    failed = true;
    error = errno;
  }
  // What went into the file before a failure counts too: the report says how far it got.
  owner_.outcomes_.back().bytes += static_cast<int64_t>(written);
}

void UploadReception::BeginFilePart(const ServerSettings& settings) {
  ++file_parts_;
  outcomes_.emplace_back();
  part_open_ = true;
  UploadOutcome& outcome = outcomes_.back();
  outcome.name = part_->file_name.empty() ? part_->refused_name : part_->file_name;
  if (file_parts_ > kMaxFileParts) {
    FailPart("more files than one form may carry", UploadFailure::kTooLarge);
    Finish();
    return;
  }
  if (part_->file_name.empty()) {
    FailPart("name refused", UploadFailure::kNameRefused);
    return;
  }
  std::string final_path = JoinFolder(settings.upload_folder, part_->file_name);
  std::string key;
  if (!platform::ResolveFullPath(final_path, key)) {
    FailPart("name refused", UploadFailure::kNameRefused);
  } else if (NamesInProgress().count(key) != 0) {
    FailPart("another upload of that name is in progress", UploadFailure::kNameInProgress);
  } else if (TakesOverFolderPage(key)) {
    FailPart("name refused: it would become the folder's page", UploadFailure::kNameRefused);
  } else {
    file_ = CreateDestination(settings.upload_folder);
    if (file_) {
      NamesInProgress().insert(key);
      final_path_ = std::move(final_path);
      reserved_key_ = std::move(key);
      return;
    }
    const int error = errno;
    FailPart(error == ENOENT || error == ENOTDIR ? "no upload folder" : "cannot write into the upload folder",
             error == ENOSPC || error == EDQUOT ? UploadFailure::kNoRoom : UploadFailure::kCannotWrite, error);
  }
}

void UploadReception::EndFilePart(const ServerSettings& settings) {
  if (file_ && !sink_.failed) {
    if (StoreAs(*file_, settings.upload_folder, final_path_)) {
      outcomes_.back().stored_path = final_path_;
    } else {
      const int error = errno;
      if (error == ENAMETOOLONG) {
        FailPart("name refused: too long", UploadFailure::kNameRefused, error);
      } else if (error == EISDIR) {
        FailPart("a folder has that name", UploadFailure::kCannotWrite, error);
      } else {
        FailPart("could not be stored", WriteFailure(error), error);
      }
    }
  }
  ReleaseFile();
  part_open_ = false;
}

void UploadReception::ReadParts(const ServerSettings& settings, std::span<const uint8_t> body) {
  std::span<const uint8_t> rest = body;
  while (!Finished()) {
    if (!part_->head_done) {
      size_t used = 0;
      if (!part_->ParseHead(rest, used)) {
        FailForm(file_parts_ == 0 ? "no file in the form" : "a part of the form cannot be read",
                 UploadFailure::kBadForm);
        Finish();
        return;
      }
      rest = rest.subspan(used);
      if (!part_->head_done) {
        if (part_->closed) {
          if (file_parts_ == 0) FailForm("no file in the form", UploadFailure::kBadForm);
          Finish();
        }
        return;  // otherwise all of it went into the head
      }
      BeginFilePart(settings);
      if (Finished()) return;
    }
    if (!part_->complete) {
      // Each receive's content goes out at once; nothing of the body is gathered here.
      if (!rest.empty()) rest = rest.subspan(part_->CutAtDelimiter(rest, sink_));
      if (file_ && sink_.failed) {
        // The part is lost: its file goes now, and its content is read on only to find the
        // next part.
        const int error = sink_.error;
        FailPart(WriteFailureText(error), WriteFailure(error), error);
      }
      if (!part_->complete) return;
    }
    EndFilePart(settings);
    if (part_->closed) {
      Finish();
      return;
    }
    part_->NextPart();
  }
}

void UploadReception::EndOfBody(const ServerSettings& settings) {
  // The end of the body also ends its last line, which may be the closing delimiter line
  // sent without a line break after it.
  if (part_) part_->EndOfBody();
  if (part_ && part_->head_done && part_->complete) EndFilePart(settings);
  if (part_ && part_->closed) {
    if (file_parts_ == 0) FailForm("no file in the form", UploadFailure::kBadForm);
  } else if (part_open_) {
    FailPart("the body ended before the file's closing line", UploadFailure::kBadForm);
  } else {
    FailForm(file_parts_ == 0 ? "no file in the form" : "the body ended before the form's closing line",
             UploadFailure::kBadForm);
  }
  Finish();
}

void UploadReception::Receive(const ServerSettings& settings, const UploadRequest& request,
                              std::span<const uint8_t> body, bool body_ended) {
  if (Finished()) return;
  // Only a POST is answered with the upload result; the body of any other request (answered
  // "501 Not Implemented") must not store a file either, and is no upload to report.
  if (request.content_length <= 0 || !ascii::EqualsIgnoringCase(request.method, "post")) {
    result_ = kUploadFailed;
    Release();
    return;
  }
  result_ = kUploadGoingOn;
  if (!settings.upload_enabled || settings.upload_folder.empty()) {
    FailForm("uploads are off", UploadFailure::kUploadsOff);
  } else if (!ascii::ContainsIgnoringCase(request.content_type, "multipart/form-data")) {
    FailForm("not a form upload (multipart/form-data)", UploadFailure::kBadForm);
  } else if (!part_ && !body.empty()) {
    std::string boundary = GetBoundary(request.content_type);
    if (boundary.empty()) {
      FailForm("no boundary in the form's Content-Type", UploadFailure::kBadForm);
    } else {
      part_ = std::make_unique<CUploadPart>(std::move(boundary));
    }
  }
  if (first_failure_ != UploadFailure::kNone && !part_) {
    Finish();
    return;
  }
  if (part_) ReadParts(settings, body);
  if (!Finished() && body_ended) EndOfBody(settings);
}

void UploadReception::FailPart(std::string_view why, UploadFailure kind, int error) {
  UploadOutcome& outcome = outcomes_.back();
  if (outcome.failure.empty()) {
    outcome.failure = why;
    outcome.kind = kind;
    outcome.error = error;
  }
  if (first_failure_ == UploadFailure::kNone) first_failure_ = kind;
  ReleaseFile();
}

void UploadReception::FailForm(std::string_view why, UploadFailure kind) {
  UploadOutcome outcome;
  outcome.failure = why;
  outcome.kind = kind;
  outcomes_.push_back(std::move(outcome));
  if (first_failure_ == UploadFailure::kNone) first_failure_ = kind;
}

void UploadReception::Finish() {
  result_ = first_failure_ == UploadFailure::kNone ? kUploadStored : kUploadFailed;
  reported_ = true;
  Release();
}

void UploadReception::ReleaseFile() {
  if (file_) Discard(file_);
  if (!reserved_key_.empty()) {
    NamesInProgress().erase(reserved_key_);
    reserved_key_.clear();
  }
  final_path_.clear();
  sink_.failed = false;
  sink_.error = 0;
}

void UploadReception::Release() {
  ReleaseFile();
  part_open_ = false;
  part_.reset();
}

void UploadReception::Abandon() {
  if (Finished()) return;
  if (part_open_ && outcomes_.back().failure.empty()) {
    FailPart("body cut off", UploadFailure::kCutOff);
  } else {
    FailForm("body cut off", UploadFailure::kCutOff);
  }
  Finish();
}
