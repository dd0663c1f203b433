// The machine's names: the host name, and the node name as a fallback.
#pragma once

#include <functional>
#include <string>

#include "platform/export.h"

namespace platform {

// gethostname(2); false when the system has none to give.
WYR_PLATFORM_API bool GetHostName(std::string& name);
// The node name from uname(2), the fallback when there is no host name.
WYR_PLATFORM_API bool GetComputerName(std::string& name);

// Tests replace the two sources to reach the fallback; pass empty functions to restore them.
// Not exported: tests link the platform's objects.
void SetNameSourcesForTesting(std::function<bool(std::string&)> host, std::function<bool(std::string&)> computer);

}  // namespace platform
