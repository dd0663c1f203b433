// The register of file extensions: which content type belongs to an extension, read from
// the system's mime.types table (Debian's media-types package installs /etc/mime.types).
#pragma once

#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

// `extension` includes its dot (".txt"); letter case does not matter. False when nothing is
// registered for it. The table is re-read when the file changes, so edits take effect for
// lookups from about a second later.
WYR_PLATFORM_API bool LookupContentType(std::string_view extension, std::string& content_type);

// Tests point the register at a table of their own; an empty path restores /etc/mime.types.
// Not exported: tests link the platform's objects.
// `recheck_ms` is how long the file goes unexamined after a look (0: looked at every time).
void SetContentTypeTableForTesting(const std::string& path, int recheck_ms = 1000);

}  // namespace platform
