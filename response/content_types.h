// Content types of file answers, from the platform's register of extensions.
#pragma once

#include <string_view>

// The type registered for the last extension of the file name at the end of `path`; false
// when the name has no extension or nothing is registered for it. `type` holds until the
// next call on the same thread.
bool ContentTypeOf(std::string_view path, std::string_view& type);
