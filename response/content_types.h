// Content types of file answers, from the platform's register of extensions, and the charset
// a text file's own bytes show.
#pragma once

#include <cstddef>
#include <string_view>

// The type registered for the last extension of the file name at the end of `path`; false
// when the name has no extension or nothing is registered for it. `type` holds until the
// next call on the same thread.
bool ContentTypeOf(std::string_view path, std::string_view& type);

// How much of a text file's start decides whether it is sent as UTF-8.
constexpr size_t kCharsetCheckSize = 1024;

// A text type whose documents do not say their own charset: text/*, but not text/html
// (whose documents declare theirs) nor a type that already names one.
bool TextTypeWithoutCharset(std::string_view type);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF). With `more_follows`, a sequence cut short by the end of `bytes` counts when
// what there is of it is well formed; without, it does not.
bool IsUtf8(std::string_view bytes, bool more_follows);
