// URL to file mapping: the decoded URL path is joined to the shared folder (or, for the
// image prefix, to the folder that holds the icons), resolved lexically and kept inside that
// folder; missing targets walk up to the nearest existing entry; folders with a default
// entry are redirected. Nothing outside the folder is ever served.
#include "http/url_mapping.h"

#include <string>

#include "common/resource_strings.h"
#include "platform/ascii.h"
#include "platform/file_system.h"
#include "platform/module_file.h"

namespace {

constexpr std::string_view kImagePrefix = "/WyrSvrAdmin";

// Where an install puts the icons' folder, from the folder of the installed module
// (<prefix>/lib/libwyr_api.so: <prefix>/share/wyr/WyrSvrAdmin). The build passes its layout.
#ifndef WYR_INSTALLED_IMAGE_BASE
#define WYR_INSTALLED_IMAGE_BASE "../share/wyr"
#endif

bool IsFolder(const std::string& path) {
  uint32_t attributes = platform::GetAttributes(path);
  return attributes != platform::kInvalidAttributes && (attributes & platform::kAttributeFolder) != 0;
}

// The folder the module's file lies in; it does not move while the module is loaded.
const std::string& ModuleFolder() {
  static const std::string folder = [] {
    std::string file;
    if (!platform::GetModuleFile(&kImagePrefix, file)) return std::string();
    return file.substr(0, file.rfind('/'));
  }();
  return folder;
}

// The folder image URLs are joined to: the executable's, when the icons lie beside the program
// (the build tree, a host that carries them); else the one an install put them in, found from
// the module's own file, so that an installed host and programs built against an installed
// module find them wherever they run; else the executable's again, where a missing icon gets
// its 404.
bool ImageBase(std::string& base) {
  std::string exe;
  size_t slash = std::string::npos;
  if (platform::GetExecutablePath(exe)) slash = exe.rfind('/');
  if (slash != std::string::npos) {
    base = exe.substr(0, slash);
    if (IsFolder(base + std::string(kImagePrefix))) return true;
  }
  std::string installed;
  if (!ModuleFolder().empty() && platform::ResolveFullPath(ModuleFolder() + "/" WYR_INSTALLED_IMAGE_BASE, installed) &&
      IsFolder(installed + std::string(kImagePrefix))) {
    base = std::move(installed);
    return true;
  }
  return slash != std::string::npos;
}

// A Host header we may echo into a Location: a host name or IPv4 address, or a bracketed
// IPv6 address, and an optional port. Anything else is not used.
bool WellFormedHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  size_t i = 0;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (size_t k = 1; k < close; ++k) {
      char c = host[k];
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return false;
    }
    i = close + 1;
  } else {
    while (i < host.size() && host[i] != ':') {
      char c = host[i];
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                c == '_';
      if (!ok) return false;
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  size_t digits = host.size() - i - 1;
  if (digits == 0 || digits > 5) return false;
  for (size_t k = i + 1; k < host.size(); ++k) {
    if (host[k] < '0' || host[k] > '9') return false;
  }
  return true;
}

// Path text for a Location value: control bytes, "%", "#" and "?" are percent-encoded so
// that the redirect reaches its target and nothing can break the header line, and so is "\",
// a byte of a name that clients would take for "/"; spaces stay.
std::string LocationPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%' || c == '#' || c == '?' || c == '\\') {
      ascii::AppendPercentEncoded(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Any component below `root_length` that starts with "." (dot-folders hold credentials).
bool HasHiddenComponent(std::string_view path, size_t root_length) {
  for (size_t i = root_length; i < path.size(); ++i) {
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '.') return true;
  }
  return false;
}

}  // namespace

std::string SplitLastComponent(std::string& path) {
  size_t slash = path.rfind('/');
  std::string tail;
  if (slash == std::string::npos) {
    tail.swap(path);
    return tail;
  }
  tail = path.substr(slash);
  path.resize(slash);
  return tail;
}

bool MapUrlToPath(std::string& path, const std::string& shared_folder, MappedRoot& mapped) {
  // A NUL would cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return false;
  std::string base;
  std::string root;
  if (path.find(kImagePrefix) != std::string::npos) {
    if (!ImageBase(base)) return false;
    root = base;
    root.append(kImagePrefix);
  } else {
    base = shared_folder;
    root = base;
  }
  // An empty folder text would contain every absolute path.
  if (root.empty()) return false;
  std::string resolved;
  if (!platform::ResolveFullPath(base + path, resolved)) return false;
  size_t n = root.size();
  bool inside = resolved == root || (resolved.size() > n && resolved.compare(0, n, root) == 0 && resolved[n] == '/');
  if (!inside) return false;
  mapped.root = std::move(root);
  mapped.base = std::move(base);
  path.swap(resolved);
  return true;
}

bool FindExistingTarget(std::string& path, uint32_t& attributes) {
  attributes = platform::GetAttributes(path);
  if (attributes != platform::kInvalidAttributes) return true;
  SplitLastComponent(path);
  for (;;) {
    if (path.empty()) return false;
    attributes = platform::GetAttributes(path);
    if (attributes == platform::kInvalidAttributes) {
      SplitLastComponent(path);
      continue;
    }
    return (attributes & platform::kAttributeFolder) == 0;
  }
}

uint32_t HiddenBelowRoot(const std::string& file_path, size_t root_length, uint32_t attributes) {
  // Hidden is decided below the folder the host chose to share: a dot-folder on the way hides
  // everything under it, and the shared folder itself is never hidden.
  if (HasHiddenComponent(file_path, root_length)) return attributes | platform::kAttributeHidden;
  if (file_path.size() <= root_length) return attributes & ~platform::kAttributeHidden;
  return attributes;
}

bool FindDefaultEntry(const std::string& folder, uint16_t list_id, std::string& candidate) {
  std::string_view list = ResourceView(list_id);
  std::string_view name;
  while (CutFirstName(list, name)) {
    candidate = folder;
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate.append(name);
    uint32_t attributes = platform::GetAttributes(candidate);
    if (attributes != platform::kInvalidAttributes && !(attributes & platform::kAttributeFolder)) return true;
  }
  return false;
}

std::string UrlPathOf(std::string_view path, std::string_view base) {
  path = path.size() > base.size() ? path.substr(base.size()) : std::string_view();
  std::string url;
  url.reserve(path.size() + 1);
  for (char c : path) {
    if (c != '/' || url.empty() || url.back() != '/') url += c;
  }
  if (url.empty() || url.front() != '/') url.insert(url.begin(), '/');
  return url;
}

std::string AbsoluteUrl(std::string_view url_path, std::string_view host_header, const ServerSettings& settings) {
  std::string host(host_header);
  if (!WellFormedHost(host)) {
    host = settings.host_name;
    if (settings.port != (settings.tls ? 443 : 80)) host += ":" + std::to_string(settings.port);
  }
  return (settings.tls ? "https://" : "http://") + host + LocationPath(url_path);
}

void PathToUrl(std::string& path, const std::string& base, std::string_view host_header,
               const ServerSettings& settings) {
  // The path lies below the folder the URL was mapped from; cut that folder off.
  path = AbsoluteUrl(UrlPathOf(path, base), host_header, settings);
}

bool MatchExtension(std::string_view extension, std::string_view list) {
  std::string_view name;
  while (CutLastName(list, name)) {
    if (ascii::EqualsIgnoringCase(extension, name)) return true;
  }
  return false;
}

int32_t ProgramKind(const std::string& file_path) {
  size_t dot = file_path.rfind('.');
  if (dot == std::string::npos) return kExecNone;
  std::string_view extension = std::string_view(file_path).substr(dot + 1);
  if (MatchExtension(extension, ResourceView(STR_PROGRAM_EXTENSIONS))) return kExecProgram;
  if (MatchExtension(extension, ResourceView(STR_LIBRARY_EXTENSIONS))) return kExecLibrary;
  return kExecNone;
}
