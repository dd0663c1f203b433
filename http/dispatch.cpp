// The exchange's answer: GET and HEAD get a file or folder (or a folder's archive), POST with
// a body the upload result page, everything else "501 Not Implemented". The URL is mapped with the pure steps
// of http/url_mapping.h (which write the answers that need no file), the file or folder
// answer by response/file_transmission.h, the listing page by listing/; each is handed what
// it needs from the request and the settings snapshot.
#include "archive/crc32.h"
#include "archive/folder_archive.h"
#include "common/resource_strings.h"
#include "http/exchange.h"
#include "http/url_mapping.h"
#include "listing/listing_page.h"
#include "platform/ascii.h"
#include "platform/file_system.h"

std::unique_ptr<BodySource> Exchange::DispatchRequest(ResponseBuffer& out) {
  if (plain_on_tls_port_) {
    WriteUseHttps(out);
    return nullptr;
  }
  if (reader_.head_too_large) {
    WriteErrorResponse(out, STR_STATUS_400);
    return nullptr;
  }
  if (access_ != AccessVerdict::kAllowed) {
    WriteRefusal(out);
    return nullptr;
  }
  const CRequest& r = request_;
  bool get = ascii::EqualsIgnoringCase(r.method, "GET");
  bool head = ascii::EqualsIgnoringCase(r.method, "HEAD");
  if (r.content_length == 0 && (get || head)) {
    if (std::unique_ptr<BodySource> archive; StartFolderArchive(out, get, archive)) return archive;
    if (!ResolveTarget(out)) return nullptr;  // answered already: 400, 404 or a redirect
    if (request_.exec_kind != kExecNone) {
      RefuseExecution(out);
      return nullptr;
    }
    return StartFileResponse(out);
  }
  if (r.content_length >= 1 && ascii::EqualsIgnoringCase(r.method, "POST")) {
    WriteUploadResult(out);
    return nullptr;
  }
  WriteErrorResponse(out, STR_STATUS_501);
  return nullptr;
}

namespace {

// The status of an upload's answer: what its first failure was.
uint16_t UploadStatus(UploadFailure failure) {
  switch (failure) {
    case UploadFailure::kNone: return STR_STATUS_200;
    case UploadFailure::kBadForm:
    case UploadFailure::kNameRefused: return STR_STATUS_400;
    case UploadFailure::kUploadsOff: return STR_STATUS_403;
    case UploadFailure::kNameInProgress: return STR_STATUS_409;
    case UploadFailure::kTooLarge: return STR_STATUS_413;
    case UploadFailure::kNoRoom: return STR_STATUS_507;
    case UploadFailure::kCannotWrite:
    case UploadFailure::kCutOff: break;
  }
  return STR_STATUS_500;
}

}  // namespace

void Exchange::WriteUploadResult(ResponseBuffer& out) {
  const bool stored = upload_ && upload_->result() == kUploadStored;
  // The page is made whole before the head, so that its length is known when the head is.
  std::string page(ResourceView(STR_PAGE_OPEN));
  page += ResourceView(stored ? STR_UPLOAD_DONE : STR_UPLOAD_FAILED);
  page += ResourceView(STR_PAGE_HEADING_END);
  if (upload_ && !upload_->outcomes().empty()) {
    page += "<ul>\n";
    for (const UploadOutcome& outcome : upload_->outcomes()) {
      page += "<li>";
      if (outcome.failure.empty()) {
        page += ResourceView(STR_UPLOAD_STORED_AS);
        ascii::AppendHtml(page, outcome.name);
      } else {
        page += ResourceView(STR_UPLOAD_NOT_STORED);
        if (!outcome.name.empty()) {
          ascii::AppendHtml(page, outcome.name);
          page += ": ";
        }
        page += outcome.failure;
      }
      page += "</li>\n";
    }
    page += "</ul>\n";
  }
  page += ResourceView(STR_UPLOAD_BACK_LINK);
  page += "\r\n";

  const UploadFailure failure = upload_ ? upload_->first_failure() : UploadFailure::kCannotWrite;
  WriteStatus(out, stored ? uint16_t{STR_STATUS_200} : UploadStatus(failure));
  out.WriteHeader("Content-type", "text/html; charset=utf-8");
  out.EndHead(static_cast<int64_t>(page.size()));
  out.AppendText(page);
}

void Exchange::WriteUseHttps(ResponseBuffer& out) {
  // The link goes to what was asked for, on the https:// side of the same port.
  const std::string url = AbsoluteUrl(request_.url.empty() ? "/" : request_.url, request_.HeaderValue("Host"), *settings_);
  std::string page(ResourceView(STR_PAGE_OPEN));
  page += ResourceView(STR_HTTPS_ONLY);
  page += ResourceView(STR_PAGE_HEADING_END);
  page += ResourceView(STR_HTTPS_USE);
  page += "<a href=\"";
  ascii::AppendHtml(page, url);
  page += "\">";
  ascii::AppendHtml(page, url);
  page += "</a>\r\n";
  WriteStatus(out, STR_STATUS_400);
  out.WriteHeader("Content-type", "text/html; charset=utf-8");
  out.AppendText("\r\n");
  out.AppendText(page);
}

void Exchange::WriteRefusal(ResponseBuffer& out) {
  if (access_ == AccessVerdict::kForbidden) {
    WriteErrorResponse(out, STR_STATUS_403);
    return;
  }
  // Nothing says what was wrong: no credentials, an unknown user and a wrong password read
  // alike.
  WriteStatus(out, STR_STATUS_401);
  out.WriteHeader("WWW-Authenticate", settings_->gate->challenge());
  // Kept when asked: a browser sends its user's password on the same connection.
  out.EndHead();
}

void Exchange::WriteStatus(ResponseBuffer& out, uint16_t id) {
  request_.status_id = id;
  out.WriteStatusLine(ResourceView(id), settings_->host_name);
}

void Exchange::WriteErrorResponse(ResponseBuffer& out, uint16_t id) {
  WriteStatus(out, id);
  out.EndHead();
}

void Exchange::RefuseExecution(ResponseBuffer& out) { WriteErrorResponse(out, STR_STATUS_501); }

bool Exchange::MapUrlToPath(std::string& path) {
  MappedRoot mapped;
  if (!::MapUrlToPath(path, settings_->shared_folder, mapped)) return false;
  target_root_ = std::move(mapped.root);
  target_base_ = std::move(mapped.base);
  return true;
}

bool Exchange::ResolveTarget(ResponseBuffer& out) {
  std::string path = request_.url;
  if (!MapUrlToPath(path)) {
    WriteErrorResponse(out, STR_STATUS_400);
    return false;
  }
  if (!FindExistingTarget(path, request_.file_attributes)) {
    WriteErrorResponse(out, STR_STATUS_404);
    return false;
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  request_.file_path = std::move(path);
  request_.file_attributes = HiddenBelowRoot(request_.file_path, target_root_.size(), request_.file_attributes);

  bool hidden = (request_.file_attributes & platform::kAttributeHidden) != 0;
  if (request_.file_attributes & platform::kAttributeFolder) {
    // A folder with a default entry is answered with the redirect to it.
    if (!hidden &&
        (TryDefaultEntries(out, STR_DEFAULT_DOCUMENTS, false) || TryDefaultEntries(out, STR_DEFAULT_PROGRAMS, true))) {
      return false;
    }
    if (!hidden && request_.exec_kind == kExecNone && !request_.url.ends_with('/')) {
      RedirectToFolderUrl(out);
      return false;
    }
  } else if (request_.exec_kind != kExecNone && !IsProgramTarget()) {
    WriteErrorResponse(out, STR_STATUS_400);
    return false;
  }
  return true;
}

bool Exchange::TryDefaultEntries(ResponseBuffer& out, uint16_t list_id, bool query_mark) {
  std::string candidate;
  if (!FindDefaultEntry(request_.file_path, list_id, candidate)) return false;
  PathToUrl(candidate);
  if (query_mark) candidate += '?';
  WriteStatus(out, STR_STATUS_302);
  out.WriteHeader("Location", candidate);
  out.EndHead();
  return true;
}

void Exchange::RedirectToFolderUrl(ResponseBuffer& out) {
  std::string location = request_.file_path;
  PathToUrl(location);
  if (!location.ends_with('/')) location += '/';  // the shared folder's URL is "/" already
  WriteStatus(out, STR_STATUS_302);
  out.WriteHeader("Location", location);
  out.EndHead();
}

void Exchange::PathToUrl(std::string& path) {
  const std::string& base = target_base_.empty() ? settings_->shared_folder : target_base_;
  ::PathToUrl(path, base, request_.HeaderValue("Host"), *settings_);
}

bool Exchange::IsProgramTarget() {
  const int32_t kind = ProgramKind(request_.file_path);
  if (kind != kExecNone) request_.exec_kind = kind;
  return kind != kExecNone;
}

std::unique_ptr<BodySource> Exchange::StartFileResponse(ResponseBuffer& out) {
  const std::string since = request_.HeaderValue("If-Modified-Since");
  const std::string range = request_.HeaderValue("Range");
  // If-Range matters only beside a Range.
  const bool has_if_range = !range.empty() && request_.headers.contains("if-range");
  const std::string if_range = has_if_range ? request_.HeaderValue("If-Range") : std::string();
  const FileRequest asked{.file_path = request_.file_path,
                          .file_attributes = request_.file_attributes,
                          .get = ascii::EqualsIgnoringCase(request_.method, "get"),
                          .if_modified_since = since,
                          .range = range,
                          .has_if_range = has_if_range,
                          .if_range = if_range};
  FileAnswer answer = ::StartFileResponse(out, *settings_, asked);
  request_.status_id = answer.status_id;
  if (answer.body == FileAnswer::Body::kFile) {
    PutSmallFileBody(out, answer.file);
    return std::move(answer.file);
  }
  if (answer.body != FileAnswer::Body::kListing) return nullptr;
  const std::string& base = target_base_.empty() ? settings_->shared_folder : target_base_;
  auto listing = std::make_unique<ListingPage>(request_.url, request_.file_path, settings_->host_name,
                                               settings_->show_icons, settings_->upload_enabled != 0,
                                               UrlPathOf(request_.file_path, base), ArchiveBuiltIn(), settings_->tls);
  // The heading alone goes with the head; the rows are made where the sending takes turns.
  BufferAppender appender = out.Appender();
  listing->AppendBatch(appender, 0);
  return listing;
}

bool Exchange::StartFolderArchive(ResponseBuffer& out, bool get, std::unique_ptr<BodySource>& body) {
  // FOLDER/.zip: ".zip" is a hidden name, under which no entry of the share is ever served.
  // The page's button asks for it with an empty query, so a query does not count.
  constexpr std::string_view kArchive = "/.zip";
  if (!ArchiveBuiltIn() || !request_.url.ends_with(kArchive) || settings_->allow_listing == 0) return false;
  std::string path = request_.url.substr(0, request_.url.size() - kArchive.size() + 1);
  if (!MapUrlToPath(path)) return false;
  uint32_t attributes = platform::GetAttributes(path);
  if (attributes == platform::kInvalidAttributes || !(attributes & platform::kAttributeFolder)) return false;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  attributes = HiddenBelowRoot(path, target_root_.size(), attributes);
  if (attributes & platform::kAttributeHidden) return false;
  request_.file_path = std::move(path);
  request_.file_attributes = attributes;
  request_.status_id = STR_STATUS_200;
  body = StartArchiveResponse(out, *settings_, request_.file_path, get);
  return true;
}
