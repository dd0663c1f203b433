// Folder listing page: the heading, one row per visible entry in the order the file system
// yields them, the upload form on the shared root or the parent link below it. The whole page
// is built in the connection's buffer in one call, from the string table and the one pass of
// the folder enumeration.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/request_socket.h"
#include "listing/http_date.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "response/resource_strings.h"
#include "server/wyr_server.h"

namespace {

// printf formatting into a string of whatever length the result needs: names have no length
// limit, so no fixed buffer will do.
std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length));
    vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

// Writes `text` with the four characters that would end an attribute or open markup as
// their character references.
void AppendHtml(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// The href of an entry. A space would end the request line, "%" would be decoded, "#" and "?"
// would cut the path short, and control bytes could break the request line; all of these are
// percent-encoded so that every link reaches its entry. Everything else stays as it is.
void AppendLink(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '%' || c == '#' || c == '?') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      AppendHtml(out, std::string_view(&ch, 1));
    }
  }
}

// The size column: eight characters as the browser shows them, under the word Size.
std::string SizeText(const platform::FolderEntry& entry) {
  if (entry.attributes & platform::kAttributeFolder) return "  Folder";
  if (entry.size >= (uint64_t{1} << 32)) return "   &gt; 4GB";
  if (entry.size >= 1024) return FormatText("%7dK", static_cast<int>(entry.size / 1024));
  return "    &lt; 1K";
}

}  // namespace

void CRequestSocket::AppendListing() {
  const std::string url = request->url.empty() ? std::string("/") : request->url;
  const bool root = url == "/";
  std::string folder_url = url;
  if (folder_url.back() != '/') folder_url += '/';
  const int32_t show_icons = server->show_icons;
  // One offset for the whole page, so every row of it is on the same clock.
  const int64_t local_offset = platform::LocalOffsetNow();

  AppendResourceText(STR_PAGE_OPEN);
  std::string heading = "http://";
  heading += server->host_name;
  AppendHtml(heading, url);
  AppendText(heading);
  if (root) AppendResourceText(STR_LIST_ROOT_TITLE);
  AppendResourceText(STR_PAGE_HEADING_END);
  const std::string header_icon = show_icons != 0 ? LoadResourceText(STR_ICON_BLANK) : std::string();
  AppendText(FormatText(LoadResourceText(STR_LIST_HEADER).c_str(), header_icon.c_str()));

  int rows = 0;
  {
    platform::FolderEnumerator folder;
    if (folder.Open(request->file_path)) {
      platform::FolderEntry entry;
      while (folder.Next(entry)) {
        if (entry.name != ".") rows += AppendListingRow(entry, folder_url, show_icons, local_offset);
      }
    }
  }
  if (rows == 0) AppendResourceText(STR_LIST_EMPTY);

  if (root && server->upload_enabled != 0) AppendResourceText(STR_UPLOAD_FORM);
  AppendResourceText(STR_LIST_END);
  if (!root) {
    const std::string parent_icon = show_icons != 0 ? LoadResourceText(STR_ICON_PARENT) : std::string();
    AppendText(FormatText(LoadResourceText(STR_LIST_PARENT_LINK).c_str(), parent_icon.c_str()));
  }
  AppendResourceText(STR_LIST_RULE);
  AppendText("\r\n");
}

int CRequestSocket::AppendListingRow(const platform::FolderEntry& entry, const std::string& folder_url,
                                     int32_t show_icons, int64_t local_offset) {
  if (entry.name == ".." || (entry.attributes & platform::kAttributeHidden)) return 0;
  const bool is_folder = (entry.attributes & platform::kAttributeFolder) != 0;
  const std::string icon =
      show_icons != 0 ? LoadResourceText(is_folder ? STR_ICON_FOLDER : STR_ICON_FILE) : std::string();
  std::string link;
  link.reserve(folder_url.size() + entry.name.size() + 16);
  AppendLink(link, folder_url);
  AppendLink(link, entry.name);
  std::string name;
  name.reserve(entry.name.size());
  AppendHtml(name, entry.name);
  const std::string size = SizeText(entry);
  const std::string date = FormatListingDate(entry.last_write, local_offset);
  AppendText(FormatText(LoadResourceText(STR_LIST_ROW).c_str(), date.c_str(), size.c_str(), link.c_str(),
                        icon.c_str(), name.c_str()));
  return 1;
}
