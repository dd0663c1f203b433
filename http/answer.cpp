// The connection's answering operations under the names the rest of the server knows them
// by: forwards to the response buffer, with the status recorded in the request.
#include "http/request_socket.h"
#include "response/resource_strings.h"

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

void CRequestSocket::WriteNumberHeader(std::string_view name, int64_t value) { response.WriteNumberHeader(name, value); }

void CRequestSocket::WriteContentRange(const ByteRange& range, int64_t size) { response.WriteContentRange(range, size); }

void CRequestSocket::WriteErrorResponse(uint16_t id) {
  WriteStatus(id);
  AppendText("\r\n");
}

void CRequestSocket::RefuseExecution() { WriteErrorResponse(STR_STATUS_501); }
