// The string table's exact bytes, the empty text for IDs it does not hold, and the cutting of
// its name lists in both directions.
#include "common/resource_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_server.h"

namespace {

// Written out independently of the table: raw literals keep the quotes literal, and control
// bytes are spelled as their codes.
const std::string kLf(1, '\x0a');
// Built from kLf, so it has to stay below it: namespace-scope strings in one source file are
// constructed in the order they are written.
const std::string kCrLf = std::string(1, '\x0d') + kLf;
const std::string kFiveSpaces(5, ' ');

// Unlike most markup rows of the table, the tag ends without a line feed. IconTag("File.gif")
// gives src="/WyrSvrAdmin/File.gif" and an alt text of exactly five spaces.
std::string IconTag(const std::string& file) {
  return R"(<img src="/WyrSvrAdmin/)" + file + R"(" align=bottom alt=")" + kFiveSpaces +
         R"(" border=0 width=16 height=16>)";
}

struct Expected {
  uint16_t id;
  std::string text;
};

// Both table tests read this list, one for the bytes and one for the gaps, so an entry added to
// the string table needs its row here or TheTableHoldsNothingElse fails on its ID.
std::vector<Expected> ExpectedTable() {
  return {
      {101, "<html><h1>"},
      {102, "</h1><p>" + kLf},
      {103, "<pre> Last Modified       Size %sName" + kLf + "<hr>" + kLf},
      {104, R"( %-15s %s <a href="%s">%s%-1s</a>)" + kLf},
      {105, "<p>P2P Shared Folder:<p>" + kLf},
      {106, R"(<hr><h3><a href=".">%s Parent Folder</a></h3>)" + kLf},
      {107, "<strong>empty</strong>" + kLf},
      {108, "<hr/>" + kLf},
      {109, "</pre>" + kLf},
      {110, IconTag("Blank.gif")},
      {111, IconTag("File.gif")},
      {112, IconTag("Folder.gif")},
      {113, IconTag("Prev.gif")},
      {114, "<p><form action=f2.htm method=post encType=multipart/form-data> <p/>File to upload:" +
                kCrLf + "<input type=file size=65 name=filetoupload multiple>" + kCrLf + kCrLf +
                "<input type=submit name=submit value=UploadNow><br></form>"},
      {115, "200 OK"},
      {120, "302 Redirection"},
      {121, "304 Not Modified"},
      {122, "400 Bad Request"},
      {123, "401 Unauthorized"},
      {124, "403 Forbidden"},
      {125, "404 Not Found"},
      {127, "501 Not Implemented"},
      {129, "503 Service Unavailable"},
      {130, "default.html" + kLf + "default.htm" + kLf + "index.html" + kLf + "index.htm"},
      {131, "*.*"},
      {132, "default.exe" + kLf + "default.bat"},
      {134, "bat" + kLf + "exe"},
      {135, "dll"},
      {139, "%m/%d/%y %H:%M"},
      {140, "%a, %d %b %Y %H:%M:%S GMT"},
      {153, "File is uploaded successfully!"},
      {154, "Failed to upload file!"},
      {155, "206 Partial Content"},
      {156, "416 Range Not Satisfiable"},
      {157, "409 Conflict"},
      {158, "413 Payload Too Large"},
      {159, "500 Internal Server Error"},
      {160, "507 Insufficient Storage"},
      {161, "Stored as "},
      {162, "Not stored: "},
      {163, R"(<p><a href="/">Back to the shared folder</a>)" + kLf},
      {180, "This server speaks HTTPS only"},
      {181, "<p>Its address starts with https://, not http://: "},
  };
}

// Format entries such as 104 are compared unexpanded, with their %s and %-15s in place. Both
// accessors are held to the same bytes.
TEST(ResourceStrings, EveryEntryHasItsExactBytes) {
  for (const Expected& entry : ExpectedTable()) {
    SCOPED_TRACE(entry.id);
    EXPECT_EQ(LoadResourceText(entry.id), entry.text);
    EXPECT_EQ(ResourceView(entry.id), entry.text);
  }
}

TEST(ResourceStrings, TheTableHoldsNothingElse) {
  // One slot for each value a uint16_t can take, so any ID indexes it without a range check.
  std::vector<bool> listed(65536, false);
  for (const Expected& entry : ExpectedTable()) listed[entry.id] = true;
  // The counter is wider than an ID on purpose: a uint16_t would wrap from 65535 to 0 and the loop
  // would never end.
  for (uint32_t id = 0; id <= 65535; ++id) {
    if (listed[id]) continue;
    SCOPED_TRACE(id);
    EXPECT_TRUE(LoadResourceText(static_cast<uint16_t>(id)).empty());
    EXPECT_TRUE(ResourceView(static_cast<uint16_t>(id)).empty());
  }
  for (uint16_t id : {100, 116, 200, 0, 65535}) EXPECT_EQ(LoadResourceText(id), "") << id;
}

TEST(ResourceStrings, LengthsOfTheRedirectStatusAndTheDocumentList) {
  // "302 Redirection" is 3 + 1 + 11 characters.
  EXPECT_EQ(LoadResourceText(STR_STATUS_302).size(), 15u);
  const std::string documents = LoadResourceText(STR_DEFAULT_DOCUMENTS);
  // Names of 12, 11, 10 and 9 characters make 42, and the three line feeds between them make 45;
  // there is none after the last name.
  EXPECT_EQ(documents.size(), 45u);
  EXPECT_EQ(std::count(documents.begin(), documents.end(), '\n'), 3);
}

TEST(ResourceStrings, ViewIsTheTablesOwnStorage) {
  // Two views of one entry share their bytes: nothing is copied per call.
  EXPECT_EQ(ResourceView(STR_STATUS_200).data(), ResourceView(STR_STATUS_200).data());
}

// Collects names in the order they are cut, so cutting from the back gives them reversed. The list
// is a by-value view: the cutters shrink this copy and the caller's view keeps its extent.
std::vector<std::string> CutAll(std::string_view list, bool from_back) {
  std::vector<std::string> names;
  std::string_view name = "untouched";
  while (from_back ? CutLastName(list, name) : CutFirstName(list, name)) {
    names.emplace_back(name);
    // Checked after the append, so a runaway cutter stops at 17 names and the comparison in the
    // caller fails instead of the test hanging.
    if (names.size() > 16) break;  // a cutter that stops consuming would loop forever
  }
  // A cutter may report the end only once it has used up the whole list.
  EXPECT_TRUE(list.empty());
  return names;
}

struct CutCase {
  const char* list;
  bool from_back;
  std::vector<std::string> names;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CutCase.
// Going through PrintToString shows line feeds as escapes, keeping a failing case on one line.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << (c.from_back ? "from the back: " : "from the front: ") << testing::PrintToString(std::string(c.list));
}

class ListCutting : public testing::TestWithParam<CutCase> {};

TEST_P(ListCutting, YieldsTheNamesInOrder) {
  EXPECT_EQ(CutAll(GetParam().list, GetParam().from_back), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListCutting,
    testing::Values(
        CutCase{"default.html\ndefault.htm\nindex.html\nindex.htm", false,
                {"default.html", "default.htm", "index.html", "index.htm"}},
        CutCase{"bat\nexe", true, {"exe", "bat"}},
        CutCase{"dll", false, {"dll"}},
        CutCase{"dll", true, {"dll"}},
        CutCase{"", false, {}},
        CutCase{"", true, {}},
        // An empty name between two line feeds counts like any other.
        CutCase{"a\n\nb", false, {"a", "", "b"}},
        CutCase{"a\n\nb", true, {"b", "", "a"}},
        // A line feed at the cutting end leaves an empty name; at the far end it ends the list.
        CutCase{"\na", false, {"", "a"}},
        CutCase{"a\n", false, {"a"}},
        CutCase{"a\n", true, {"", "a"}},
        CutCase{"\na", true, {"a"}}),
    [](const testing::TestParamInfo<CutCase>& param_info) {
      // GoogleTest requires unique parameter names without blanks or punctuation, while these
      // lists hold dots and line feeds, so the text goes through CaseName with the index. The
      // std::string around the prefix makes + join text; two char pointers could not be added.
      return wyrtest::CaseName(param_info.index,
                               std::string(param_info.param.from_back ? "back " : "front ") + param_info.param.list);
    });

TEST(ListCutting, EntriesOfTheTableCut) {
  EXPECT_EQ(CutAll(ResourceView(STR_DEFAULT_PROGRAMS), false),
            (std::vector<std::string>{"default.exe", "default.bat"}));
  // The table holds "bat" before "exe"; cutting from the back yields "exe" first.
  EXPECT_EQ(CutAll(ResourceView(STR_PROGRAM_EXTENSIONS), true),
            (std::vector<std::string>{"exe", "bat"}));
  EXPECT_EQ(CutAll(ResourceView(STR_LIBRARY_EXTENSIONS), true), (std::vector<std::string>{"dll"}));
}

// A default-constructed view has a null data pointer, unlike the "" cases above, so the cutters
// must go by the size before touching a byte.
TEST(ListCutting, EmptyListLeavesTheNameAlone) {
  std::string_view list;
  std::string_view name = "kept";
  EXPECT_FALSE(CutFirstName(list, name));
  EXPECT_FALSE(CutLastName(list, name));
  EXPECT_EQ(name, "kept");
}

}  // namespace
