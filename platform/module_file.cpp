// The loaded object's file over dladdr(3).
#include "platform/module_file.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "platform/file_system.h"

namespace platform {

bool GetModuleFile(const void* address, std::string& path) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  // The program is named as it was started (argv[0]), which may be relative to a folder
  // since left.
  if (info.dli_fname[0] != '/') return GetExecutablePath(path);
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return false;
  path = resolved;
  return true;
}

}  // namespace platform
