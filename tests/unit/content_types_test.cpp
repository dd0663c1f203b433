// The two pure steps behind "; charset=utf-8": which registered types take it, and whether
// a file's first KiB is UTF-8 (a sequence cut at the KiB of a longer file counts, one cut by
// the end of the file does not; overlong forms, surrogates and bytes past U+10FFFF never).
#include "response/content_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ContentTypes, Utf8CheckOfAFilesStart) {
  struct Case {
    const char* label;
    std::string bytes;
    bool whole;  // the whole file
    bool start;  // the first KiB of a longer file
  } cases[] = {
      {"empty", "", true, true},
      {"ASCII", "plain text\r\n\t\x01", true, true},
      {"accents and a dash", "r\xC3\xA9union \xE2\x80\x94 \xC3\xA9t\xC3\xA9", true, true},
      {"four bytes", "\xF0\x9F\x98\x80", true, true},
      {"last code point", "\xF4\x8F\xBF\xBF", true, true},
      {"last before the surrogates", "\xED\x9F\xBF", true, true},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, false},
      {"lead byte F5", "\xF5\x80\x80\x80", false, false},
      {"byte FF", "a\xFF", false, false},
      {"overlong two bytes", "\xC0\xAF", false, false},
      {"overlong C1", "\xC1\xBF", false, false},
      {"overlong three bytes", "\xE0\x80\xAF", false, false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false, false},
      {"surrogate", "\xED\xA0\x80", false, false},
      {"stray continuation", "a\x80z", false, false},
      {"Latin-1", "caf\xE9 cr\xE8me", false, false},
      {"Latin-1 at the end", "caf\xE9", false, true},
      {"cut after the lead", "abc\xC3", false, true},
      {"cut after two of three", "abc\xE2\x80", false, true},
      {"cut after three of four", "abc\xF0\x9F\x98", false, true},
      {"cut overlong", "abc\xE0\x80", false, false},
      {"cut surrogate", "abc\xED\xA0", false, false},
      {"cut past U+10FFFF", "abc\xF4\x90", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsUtf8(c.bytes, false), c.whole);
    EXPECT_EQ(IsUtf8(c.bytes, true), c.start);
  }
}

TEST(ContentTypes, TextTypesThatTakeACharset) {
  struct Case {
    const char* type;
    bool takes;
  } cases[] = {
      {"text/plain", true},
      {"text/css", true},
      {"TEXT/Markdown", true},
      {"text/html", false},
      {"Text/HTML", false},
      {"text/plain; charset=iso-8859-1", false},
      {"text/plain;CHARSET=utf-8", false},
      {"application/json", false},
      {"image/gif", false},
      {"textual/plain", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TextTypeWithoutCharset(c.type), c.takes) << c.type;
}

}  // namespace
