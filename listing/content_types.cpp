// The Content-type header of a file response, from the platform's register of extensions:
// typed by the last extension of the file's name, and no header when nothing is registered.
#include "http/request_socket.h"
#include "platform/extension_register.h"

void CRequestSocket::AddContentTypeHeader() {
  const std::string& path = request->file_path;
  size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return;
  // Kept from request to request, so that its room is not made anew for each response.
  thread_local std::string type;
  if (!platform::LookupContentType(name.substr(dot), type)) return;
  size_t nul = type.find('\0');
  if (nul != std::string::npos) type.resize(nul);
  WriteHeader("Content-type", type);
}
