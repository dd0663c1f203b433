// The ASCII helpers: only the 26 letters fold, only the six white-space bytes trim, and bytes
// from 0x80 on (UTF-8 names, Latin-1 headers) pass through as they are.
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, FoldsOnlyTheLettersAZ) {
  EXPECT_EQ(ascii::ToLower("Content-TYPE: A@Z[`z{"), "content-type: a@z[`z{");
  const std::string high = "\xC3\x84\xC9\xD0";  // would change under a Latin-1 locale
  EXPECT_EQ(ascii::ToLower(high), high);
  EXPECT_TRUE(ascii::EqualsIgnoringCase("GeT", "gEt"));
  EXPECT_FALSE(ascii::EqualsIgnoringCase("GET", "GETS"));
  EXPECT_FALSE(ascii::EqualsIgnoringCase("@", "`"));  // one bit apart, but no letters
  EXPECT_FALSE(ascii::EqualsIgnoringCase("\xC4", "\xE4"));
}

TEST(Ascii, ContainsIgnoringCase) {
  struct Case {
    const char* text;
    const char* needle;
    bool found;
  } cases[] = {
      {"multipart/form-data; BOUNDARY=x", "boundary=", true},
      {"Multipart/Form-Data", "multipart/form-data", true},
      {"multipart/form-dat", "multipart/form-data", false},
      {"", "", true},
      {"abc", "", true},
      {"bound ary=", "boundary=", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::ContainsIgnoringCase(c.text, c.needle), c.found) << c.text;
}

TEST(Ascii, TrimsTheSixWhiteSpaceBytes) {
  EXPECT_EQ(ascii::Trim(" \t\n\v\f\rx y\r\n "), "x y");
  EXPECT_EQ(ascii::TrimStart("  x "), "x ");
  EXPECT_EQ(ascii::TrimEnd("  x "), "  x");
  EXPECT_EQ(ascii::Trim(" \t "), "");
  // NUL, 0x1C-0x1F and the non-breaking space 0xA0 are not white space.
  EXPECT_EQ(ascii::Trim(std::string_view("\0x\x1f", 3)), std::string_view("\0x\x1f", 3));
  EXPECT_EQ(ascii::Trim("\xA0x\xA0"), "\xA0x\xA0");
}

TEST(Ascii, PercentEncodesWithUpperCaseDigits) {
  std::string out = "a";
  for (unsigned char byte : {0x00, 0x0A, 0x25, 0x7F, 0xC3, 0xFF}) ascii::AppendPercentEncoded(out, byte);
  EXPECT_EQ(out, "a%00%0A%25%7F%C3%FF");
}

}  // namespace
