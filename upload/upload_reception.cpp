// Upload body reception: the content of the first file part is written as it comes into a
// file of the upload folder that has no name yet (or, where the file system has no unnamed
// files, a hidden temporary file). Only when the part's closing delimiter line has been seen
// does the file get a name and replace the final one, so a failed or abandoned upload never
// touches a file that was already there and leaves nothing behind, however the process ends.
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
  if (owner_.file_->Write(data, size)) {
    owner_.outcome_.bytes += static_cast<int64_t>(size);
  } else {
    failed = true;
    error = errno;
  }
}

bool UploadReception::OpenDestination(const ServerSettings& settings) {
  outcome_.name = part_->file_name;
  std::string final_path = JoinFolder(settings.upload_folder, part_->file_name);
  std::string key;
  if (!platform::ResolveFullPath(final_path, key)) {
    Failed("name refused");
  } else if (NamesInProgress().count(key) != 0) {
    Failed("another upload of that name is in progress");
  } else if (TakesOverFolderPage(key)) {
    Failed("name refused: it would become the folder's page");
  } else {
    file_ = CreateDestination(settings.upload_folder);
    if (file_) {
      NamesInProgress().insert(key);
      final_path_ = final_path;
      reserved_key_ = key;
      return true;
    }
    const int error = errno;
    Failed(error == ENOENT || error == ENOTDIR ? "no upload folder" : "cannot write into the upload folder", error);
  }
  return false;
}

void UploadReception::Receive(const ServerSettings& settings, const UploadRequest& request,
                              std::span<const uint8_t> body, bool body_ended) {
  UploadResult result = kUploadGoingOn;
  // Only a POST is answered with the upload result; the body of any other request (answered
  // "501 Not Implemented") must not store a file either, and is no upload to report.
  const bool upload = request.content_length > 0 && ascii::EqualsIgnoringCase(request.method, "post");
  if (!upload) {
    result = kUploadFailed;
  } else if (!settings.upload_enabled || settings.upload_folder.empty()) {
    result = Failed("uploads are off");
  } else if (!ascii::ContainsIgnoringCase(request.content_type, "multipart/form-data")) {
    result = Failed("not a form upload (multipart/form-data)");
  } else if (!body.empty()) {
    if (!part_) {
      std::string boundary = GetBoundary(request.content_type);
      if (!boundary.empty()) part_ = std::make_unique<CUploadPart>(std::move(boundary));
    }
    std::span<const uint8_t> content = body;
    if (!part_) {
      result = Failed("no boundary in the form's Content-Type");
    } else if (!part_->head_done) {
      size_t used = 0;
      if (!part_->ParseHead(body, used)) {
        outcome_.name = part_->refused_name;
        result = Failed(part_->refused_name.empty() ? "no file in the form" : "name refused");
      } else if (!part_->head_done) {
        content = {};  // all of it went into the head
      } else if (OpenDestination(settings)) {
        content = body.subspan(used);
      } else {
        result = kUploadFailed;
      }
    }
    // Each receive's content goes out at once; nothing of the body is gathered here.
    if (result == kUploadGoingOn && !content.empty()) part_->CutAtDelimiter(content, sink_);
    // The end of the body also ends its last line, which may be the closing delimiter line
    // sent without a line break after it.
    if (result == kUploadGoingOn && file_ && body_ended) part_->EndOfBody();
    if (result == kUploadGoingOn && sink_.failed) {
      const int error = sink_.error;
      result = Failed(error == ENOSPC || error == EDQUOT ? "disk full"
                      : error == EFBIG                   ? "file size limit reached"
                                                         : "write failed",
                      error);
    }
    if (result == kUploadGoingOn && part_->complete) result = kUploadStored;
  }
  // A body that ends before the part's closing delimiter line is not a whole upload.
  if (result == kUploadGoingOn && body_ended) result = Failed("the body ended before the file's closing line");

  if (result == kUploadStored) {
    bool stored = StoreAs(*file_, settings.upload_folder, final_path_);
    file_.reset();
    if (stored) {
      outcome_.stored_path = final_path_;
    } else {
      result = Failed("could not be stored", errno);
    }
  }
  result_ = result;
  if (result != kUploadGoingOn) {
    outcome_.known = upload;
    Release();
  }
}

UploadResult UploadReception::Failed(std::string_view why, int error) {
  if (outcome_.failure.empty()) {
    outcome_.failure = why;
    outcome_.error = error;
  }
  return kUploadFailed;
}

void UploadReception::Release() {
  if (file_) Discard(file_);
  if (!reserved_key_.empty()) {
    NamesInProgress().erase(reserved_key_);
    reserved_key_.clear();
  }
  final_path_.clear();
  part_.reset();
}

void UploadReception::Abandon() {
  if (Finished()) return;
  result_ = Failed("body cut off");
  outcome_.known = true;
  Release();
}
