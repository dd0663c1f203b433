// The file a piece of loaded code came from: the shared library (or the program) that holds
// an address, as the dynamic loader mapped it.
#pragma once

#include <string>

#include "platform/export.h"

namespace platform {

// The full path of the loaded object that holds `address`, links resolved. An object the
// loader names by a relative path (the program itself) is taken from /proc/self/exe.
WYR_PLATFORM_API bool GetModuleFile(const void* address, std::string& path);

}  // namespace platform
