// Request dispatch: GET and HEAD get a file or folder, POST with a body the upload result
// page, everything else "501 Not Implemented".
#include "http/request_socket.h"
#include "platform/ascii.h"
#include "response/resource_strings.h"

void CRequestSocket::DispatchRequest() {
  if (reader.head_too_large) {
    WriteErrorResponse(STR_STATUS_400);
    return;
  }
  const CRequest& r = *request;
  bool get = ascii::EqualsIgnoringCase(r.method, "GET");
  bool head = ascii::EqualsIgnoringCase(r.method, "HEAD");
  if (r.content_length == 0 && (get || head)) {
    if (!ResolveTarget()) return;  // answered already: 400, 404 or a redirect
    if (request->exec_kind != kExecNone) {
      RefuseExecution();
      return;
    }
    if (get) {
      if (StartFileResponse()) StartBody();
    } else {
      StartFileResponse();
      stream.file.reset();  // the head alone
      stream.remaining = 0;
    }
    return;
  }
  if (r.content_length >= 1 && ascii::EqualsIgnoringCase(r.method, "POST")) {
    WriteStatus(STR_STATUS_200);
    AppendText("\r\n");
    AppendResourceText(STR_PAGE_OPEN);
    AppendResourceText(upload_result == kUploadStored ? STR_UPLOAD_DONE : STR_UPLOAD_FAILED);
    AppendResourceText(STR_PAGE_HEADING_END);
    AppendText("\r\n");
    return;
  }
  WriteErrorResponse(STR_STATUS_501);
}
