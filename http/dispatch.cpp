// Request dispatch: GET and HEAD get a file or folder, POST with a body the upload result
// page, everything else "501 Not Implemented".
#include "http/request_socket.h"
#include "response/resource_strings.h"

namespace {

bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void CRequestSocket::DispatchRequest() {
  if (head_too_large) {
    WriteErrorResponse(STR_STATUS_400);
    return;
  }
  const CRequest& r = *request;
  bool get = SameAscii(r.method, "GET");
  bool head = SameAscii(r.method, "HEAD");
  if (r.content_length == 0 && (get || head)) {
    ResolveTarget();
    if (request->status_id != 0) return;
    if (request->exec_kind != kExecNone) {
      RefuseExecution();
      return;
    }
    if (get) {
      if (StartFileResponse()) StartBody();
    } else {
      StartFileResponse();
      file.reset();  // the head alone
      file_remaining = 0;
    }
    return;
  }
  if (r.content_length >= 1 && SameAscii(r.method, "POST")) {
    WriteStatus(STR_STATUS_200);
    AppendText("\r\n");
    AppendResourceText(STR_PAGE_OPEN);
    AppendResourceText(upload_result == 2 ? STR_UPLOAD_DONE : STR_UPLOAD_FAILED);
    AppendResourceText(STR_PAGE_HEADING_END);
    AppendText("\r\n");
    return;
  }
  WriteErrorResponse(STR_STATUS_501);
}
