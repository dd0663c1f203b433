// Content types: the last extension of a file's name looked up in the platform's register.
#include "response/content_types.h"

#include <string>

#include "platform/extension_register.h"

bool ContentTypeOf(std::string_view path, std::string_view& type) {
  size_t slash = path.rfind('/');
  std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Kept from request to request, so that its room is not made anew for each response.
  thread_local std::string registered;
  if (!platform::LookupContentType(name.substr(dot), registered)) return false;
  type = std::string_view(registered).substr(0, registered.find('\0'));
  return true;
}
