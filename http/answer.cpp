// The connection's answering operations under the names the rest of the server knows them
// by: forwards to the response buffer (the status recorded in the request), the URL mapping
// (which writes the answers that need no file), the file transmission and the listing page.
// They read the request record and the settings snapshot and hand the rooms in response/ and
// listing/ what those need, so that none of them knows the connection.
#include "http/request_socket.h"
#include "listing/listing_page.h"
#include "platform/ascii.h"
#include "platform/file_system.h"
#include "response/resource_strings.h"
#include "response/url_mapping.h"

void CRequestSocket::AppendText(std::string_view text) { response.AppendText(text); }

void CRequestSocket::AppendResourceText(uint16_t id) { response.AppendText(ResourceView(id)); }

void CRequestSocket::WriteStatus(uint16_t id) {
  request->status_id = id;
  WriteStatusLine(ResourceView(id));
}

void CRequestSocket::WriteStatusLine(std::string_view status_text) {
  response.WriteStatusLine(status_text, Settings().host_name);
}

void CRequestSocket::WriteHeader(std::string_view name, std::string_view value) { response.WriteHeader(name, value); }

void CRequestSocket::WriteNumberHeader(std::string_view name, int64_t value) {
  response.WriteNumberHeader(name, value);
}

void CRequestSocket::WriteErrorResponse(uint16_t id) {
  WriteStatus(id);
  AppendText("\r\n");
}

void CRequestSocket::RefuseExecution() { WriteErrorResponse(STR_STATUS_501); }

bool CRequestSocket::MapUrlToPath(std::string& path) {
  MappedRoot mapped;
  if (!::MapUrlToPath(path, Settings().shared_folder, mapped)) return false;
  target_root = std::move(mapped.root);
  target_base = std::move(mapped.base);
  return true;
}

bool CRequestSocket::ResolveTarget() {
  std::string path = request->url;
  if (!MapUrlToPath(path)) {
    WriteErrorResponse(STR_STATUS_400);
    return false;
  }
  if (!FindExistingTarget(path, request->file_attributes)) {
    WriteErrorResponse(STR_STATUS_404);
    return false;
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  request->file_path = std::move(path);
  request->file_attributes = HiddenBelowRoot(request->file_path, target_root.size(), request->file_attributes);

  bool hidden = (request->file_attributes & platform::kAttributeHidden) != 0;
  if (request->file_attributes & platform::kAttributeFolder) {
    // A folder with a default entry is answered with the redirect to it.
    if (!hidden && (TryDefaultEntries(STR_DEFAULT_DOCUMENTS, false) || TryDefaultEntries(STR_DEFAULT_PROGRAMS, true))) {
      return false;
    }
    if (!hidden && request->exec_kind == kExecNone && !request->url.ends_with('/')) {
      RedirectToFolderUrl();
      return false;
    }
  } else if (request->exec_kind != kExecNone && !IsProgramTarget()) {
    WriteErrorResponse(STR_STATUS_400);
    return false;
  }
  return true;
}

bool CRequestSocket::TryDefaultEntries(uint16_t list_id, bool query_mark) {
  std::string candidate;
  if (!FindDefaultEntry(request->file_path, list_id, candidate)) return false;
  PathToUrl(candidate);
  if (query_mark) candidate += '?';
  WriteStatus(STR_STATUS_302);
  WriteHeader("Location", candidate);
  AppendText("\r\n");
  return true;
}

void CRequestSocket::RedirectToFolderUrl() {
  std::string location = request->file_path;
  PathToUrl(location);
  location += '/';
  WriteStatus(STR_STATUS_302);
  WriteHeader("Location", location);
  AppendText("\r\n");
}

void CRequestSocket::PathToUrl(std::string& path) {
  const std::string& base = target_base.empty() ? Settings().shared_folder : target_base;
  ::PathToUrl(path, base, request->HeaderValue("Host"), Settings());
}

bool CRequestSocket::IsProgramTarget() {
  const int32_t kind = ProgramKind(request->file_path);
  if (kind != kExecNone) request->exec_kind = kind;
  return kind != kExecNone;
}

bool CRequestSocket::MatchExtension(std::string_view extension, std::string_view list, int32_t kind) {
  if (!::MatchExtension(extension, list)) return false;
  request->exec_kind = kind;
  return true;
}

bool CRequestSocket::StartFileResponse() {
  const std::string since = request->HeaderValue("If-Modified-Since");
  const std::string range = request->HeaderValue("Range");
  // If-Range matters only beside a Range.
  const bool has_if_range = !range.empty() && request->headers.contains("if-range");
  const std::string if_range = has_if_range ? request->HeaderValue("If-Range") : std::string();
  const FileRequest asked{.file_path = request->file_path,
                          .file_attributes = request->file_attributes,
                          .get = ascii::EqualsIgnoringCase(request->method, "get"),
                          .if_modified_since = since,
                          .range = range,
                          .has_if_range = has_if_range,
                          .if_range = if_range};
  const FileAnswer answer = ::StartFileResponse(response, Settings(), asked, stream);
  request->status_id = answer.status_id;
  return answer.body_follows;
}

void CRequestSocket::StartBody() {
  if (!stream.file) {
    StartListing();  // the rest of the page follows batch by batch as the socket drains
    return;
  }
  PutSmallFileBody(response, stream);
}

void CRequestSocket::StartListing() {
  const ServerSettings& given = Settings();
  listing = std::make_unique<ListingPage>(request->url, request->file_path, given.host_name, given.show_icons,
                                          given.upload_enabled != 0);
  // The heading alone goes with the head; the rows are made where the sending takes turns.
  BufferAppender out = response.Appender();
  listing->AppendBatch(out, 0);
}

void CRequestSocket::AppendListingBatch() {
  BufferAppender out = response.Appender();
  listing->AppendBatch(out, kListingBatchSize);
  // Done with the folder: its descriptor and the page's texts go before the last bytes do.
  if (listing->Complete()) listing.reset();
}
