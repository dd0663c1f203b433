// URL to file mapping: the steps that turn a request's decoded URL path into the local entry
// it names, and the URL of a local path for a redirect. Pure steps on texts and the file
// system's attributes; they write no answer (the exchange does, from their results).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/server_settings.h"

// How a target may be run, which the server never does (CRequest::exec_kind).
enum : int32_t {
  kExecNone = 0,
  kExecQuery = 1,    // the target carried a "?"
  kExecProgram = 2,  // program extension
  kExecLibrary = 4,  // library extension
};

// Where a URL path was mapped.
struct MappedRoot {
  std::string root;  // the folder the path stays inside: the shared folder or the image folder
  std::string base;  // the text the URL path was joined to
};

// `path` holds a decoded URL path; on true it holds the full local path it maps to, below
// `shared_folder` (or below the image folder, for the image prefix), and `mapped` says which.
// False when the path cannot be resolved or leaves that folder.
bool MapUrlToPath(std::string& path, const std::string& shared_folder, MappedRoot& mapped);
// Cuts the last "/" component off `path` and returns it, the "/" included.
std::string SplitLastComponent(std::string& path);
// The entry a mapped path names: the path itself when it exists, else the nearest existing
// file above it (a URL below a file names that file). `path` is cut to that entry and
// `attributes` holds the attributes of the path examined last. False when the walk ends at
// a folder or at nothing: the target does not exist.
bool FindExistingTarget(std::string& path, uint32_t& attributes);
// `attributes` with the hidden bit as it counts below the root: set when a component after
// the first `root_length` bytes starts with ".", cleared for the root itself.
uint32_t HiddenBelowRoot(const std::string& file_path, size_t root_length, uint32_t attributes);
// The first name of the string-table list `list_id` that is a file in `folder`, as its path.
bool FindDefaultEntry(const std::string& folder, uint16_t list_id, std::string& candidate);
// The URL path of `path`, a local path below `base` (the text a URL path was joined to):
// what follows `base`, with every run of "/" written as one, "/" when nothing follows. A
// link or redirect made from it never starts with "//", which a browser reads as another
// host.
std::string UrlPathOf(std::string_view path, std::string_view base);
// The absolute URL of `url_path` on this server: https:// when it speaks TLS, then
// `host_header` when it is a well-formed host and port, else the host name and port of
// `settings` (the port left out when it is the scheme's own). Bytes of the path that could
// break a header line or the link, and "\", are percent-encoded; spaces stay.
std::string AbsoluteUrl(std::string_view url_path, std::string_view host_header, const ServerSettings& settings);
// Replaces `path`, a local path below `base`, by its absolute URL (AbsoluteUrl).
void PathToUrl(std::string& path, const std::string& base, std::string_view host_header,
               const ServerSettings& settings);
// Whether `extension` is one of the names of `list` (line-feed separated), in any ASCII case.
bool MatchExtension(std::string_view extension, std::string_view list);
// kExecProgram or kExecLibrary for a file whose last extension is in the program or library
// list; kExecNone otherwise.
int32_t ProgramKind(const std::string& file_path);
