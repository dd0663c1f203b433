// The texts of the string table. They are plain ASCII (the table's language is English,
// United States), so no code-page conversion is needed when they are loaded.
#include "resources/string_table.h"

#include <algorithm>
#include <iterator>

namespace resources {
namespace {

// Answers a lookup of a fixed text by its number from an array built at compile time. The entries
// stand in ascending order of ID, a compile-time check holds them to that, and the lookup relies
// on it for a binary search. Texts with placeholders such as %s or %d come back as they are
// stored; nothing here fills them in. There is no state that changes, so lookups need no set-up
// and no locking.
struct Entry {
  uint16_t id;
  // Views a string literal, which lives as long as the program, so a caller may keep the view it
  // gets.
  std::string_view text;
};

// Sorted by ID so a lookup can search it.
constexpr Entry kEntries[] = {
    {101, "<html><h1>"},
    {102, "</h1><p>\n"},
    {103, "<pre> Last Modified       Size %sName\n<hr>\n"},
    {104, " %-15s %s <a href=\"%s\">%s%-1s</a>\n"},
    {105, "<p>P2P Shared Folder:<p>\n"},
    {106, "<hr><h3><a href=\".\">%s Parent Folder</a></h3>\n"},
    {107, "<strong>empty</strong>\n"},
    {108, "<hr/>\n"},
    {109, "</pre>\n"},
    {110, "<img src=\"/WyrSvrAdmin/Blank.gif\" align=bottom alt=\"     \" border=0 width=16 "
          "height=16>"},
    {111, "<img src=\"/WyrSvrAdmin/File.gif\" align=bottom alt=\"     \" border=0 width=16 "
          "height=16>"},
    {112, "<img src=\"/WyrSvrAdmin/Folder.gif\" align=bottom alt=\"     \" border=0 width=16 "
          "height=16>"},
    {113, "<img src=\"/WyrSvrAdmin/Prev.gif\" align=bottom alt=\"     \" border=0 width=16 "
          "height=16>"},
    {114, "<p><form action=f2.htm method=post encType=multipart/form-data> <p/>File to upload:"
          "\r\n<input type=file size=65 name=filetoupload multiple>\r\n\r\n<input type=submit "
          "name=submit value=UploadNow><br></form>"},
    {115, "200 OK"},
    {120, "302 Redirection"},
    {121, "304 Not Modified"},
    {122, "400 Bad Request"},
    {123, "401 Unauthorized"},
    {124, "403 Forbidden"},
    {125, "404 Not Found"},
    {127, "501 Not Implemented"},
    {129, "503 Service Unavailable"},
    {130, "default.html\ndefault.htm\nindex.html\nindex.htm"},
    {131, "*.*"},
    {132, "default.exe\ndefault.bat"},
    {134, "bat\nexe"},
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
    {163, "<p><a href=\"/\">Back to the shared folder</a>\n"},
    {180, "This server speaks HTTPS only"},
    {181, "<p>Its address starts with https://, not http://: "},
};

// An entry put in the wrong place stops the build here; otherwise the binary search could miss IDs
// that are in the table. Equal neighbours pass, and the lookup then finds the first of them.
static_assert(std::is_sorted(std::begin(kEntries), std::end(kEntries),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));

}  // namespace

std::string_view StringTableText(uint16_t id) {
  const Entry* found = std::lower_bound(std::begin(kEntries), std::end(kEntries), id,
                                        [](const Entry& e, uint16_t key) { return e.id < key; });
  // The search stops at the first ID not below the one asked for, which may be a different one:
  // 126 lands on 127 and gives an empty view. An ID above the last, such as 200, lands on the end,
  // which must be tested before it is read.
  if (found == std::end(kEntries) || found->id != id) return {};
  return found->text;
}

}  // namespace resources
