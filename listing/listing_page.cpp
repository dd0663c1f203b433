// Folder listing page: the heading, one row per visible entry in page order, the upload form
// (with its progress script) on the shared root or the parent link below it, from the string
// table and one walk of the sorted folder. A GET's page goes out in batches as the socket
// drains: the page is the answer's body source, and the connection asks it for the next batch
// once the last has gone.
#include "listing/listing_page.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_date.h"
#include "common/resource_strings.h"
#include "listing/upload_form.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/file_system.h"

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

// A printf format of the string table cut once into its literal runs and its "%s"
// conversions (with the "-" flag, a width and a precision), so that each row is written
// without printf. A format with any other conversion keeps going through vsnprintf.
}  // namespace

class ListingPage::RowFormat {
 public:
  explicit RowFormat(std::string_view format) : format_(format) {
    size_t i = 0;
    while (i < format.size() && simple_) {
      size_t percent = format.find('%', i);
      if (percent == std::string_view::npos) percent = format.size();
      if (percent > i) pieces_.push_back({format.substr(i, percent - i), -1, 0, false, -1});
      if (percent == format.size()) break;
      i = percent + 1;
      if (i < format.size() && format[i] == '%') {
        pieces_.push_back({format.substr(i, 1), -1, 0, false, -1});
        ++i;
        continue;
      }
      Piece piece{{}, args_++, 0, false, -1};
      while (i < format.size() && format[i] == '-') {
        piece.left = true;
        ++i;
      }
      i = ReadNumber(format, i, piece.width);
      if (i < format.size() && format[i] == '.') {
        piece.precision = 0;
        i = ReadNumber(format, i + 1, piece.precision);
      }
      if (i >= format.size() || format[i] != 's') {
        simple_ = false;
        break;
      }
      ++i;
      pieces_.push_back(piece);
    }
  }

  // Appends the format with `args` put in, exactly as printf would write it.
  template <size_t N>
  void Append(BufferAppender& out, const std::string_view (&args)[N]) const {
    if (!simple_ || args_ > static_cast<int>(N)) {
      AppendWithPrintf(out, args);
      return;
    }
    for (const Piece& piece : pieces_) {
      if (piece.arg < 0) {
        out.append(piece.text);
        continue;
      }
      std::string_view value = args[piece.arg];
      if (piece.precision >= 0 && value.size() > static_cast<size_t>(piece.precision)) {
        value = value.substr(0, static_cast<size_t>(piece.precision));
      }
      size_t pad = piece.width > value.size() ? piece.width - value.size() : 0;
      if (!piece.left) out.append(pad, ' ');
      out.append(value);
      if (piece.left) out.append(pad, ' ');
    }
  }

 private:
  struct Piece {
    std::string_view text;  // the literal run, when arg < 0
    int arg;
    size_t width;
    bool left;
    int precision;  // -1: none
  };

  template <typename T>
  static size_t ReadNumber(std::string_view format, size_t i, T& value) {
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      value = static_cast<T>(value * 10 + (format[i] - '0'));
      ++i;
    }
    return i;
  }

  template <size_t N>
  void AppendWithPrintf(BufferAppender& out, const std::string_view (&args)[N]) const {
    static_assert(N == 5, "the row format takes five texts");
    std::string copies[N];
    for (size_t k = 0; k < N; ++k) copies[k] = std::string(args[k]);
    const std::string format(format_);
    out.append(FormatText(format.c_str(), copies[0].c_str(), copies[1].c_str(), copies[2].c_str(),
                          copies[3].c_str(), copies[4].c_str()));
  }

  std::string_view format_;
  std::vector<Piece> pieces_;
  int args_ = 0;
  bool simple_ = true;
};

namespace {

using ascii::AppendHtml;

// A name as the page shows it: as AppendHtml writes it, with each control byte (0x00-0x1F,
// 0x7F) as "?", so that no name puts a line break, a terminal's escape sequence or another
// invisible byte into the page's text (its link still carries the byte, percent-encoded).
void AppendShownName(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    AppendHtml(out, text.substr(run, i - run));
    out += '?';
    run = i + 1;
  }
  AppendHtml(out, text.substr(run));
}

// The href of an entry. A space would end the request line, "%" would be decoded, "#" and "?"
// would cut the path short, and control bytes could break the request line; all of these are
// percent-encoded so that every link reaches its entry. So is every byte from 0x80 on: a
// browser that reads the page in another encoding than the name's would send other bytes
// back, and names that are not UTF-8 have no spelling a browser keeps. "\" is a byte of a
// name here, but browsers take it for "/" in a link. Everything else stays as it is.
void AppendLink(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '#' || c == '?' || c == '\\') {
      AppendHtml(out, text.substr(run, i - run));
      ascii::AppendPercentEncoded(out, c);
      run = i + 1;
    }
  }
  AppendHtml(out, text.substr(run));
}

constexpr std::string_view kHtmlTag = "<html>";
constexpr std::string_view kViewport = R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";
// On a narrow or touch screen only, so the desktop look stays: text of 16 px, rows, the parent
// link and the form's controls at least 44 px tall as tap targets, long names wrapping
// inside the screen.
constexpr std::string_view kPhoneStyle =
    "@media (max-width:36em),(pointer:coarse){"
    "pre,input{font-size:16px}pre{white-space:pre-wrap;overflow-wrap:anywhere}h1{overflow-wrap:anywhere}"
    "pre a,h3 a{display:inline-block;box-sizing:border-box;min-height:44px;padding:12px 0;line-height:20px}"
    "input,::file-selector-button{min-height:44px}input{max-width:100%}}";

// The end of the line after the heading that gets the folder's archive, after the folder's
// link. A button, not a link: mirroring tools (wget -r, rclone, lftp) follow every link of a
// page and would fetch each folder's archive on top of its files; none of them sends a form.
// The browser asks for the URL with an empty query ("?"), which the archive's URL takes.
constexpr std::string_view kArchiveButton = ".zip\"><input type=submit value=\"Download this folder as .zip\"></form>\n";

// The size column: eight characters as the browser shows them, under the word Size. `digits`
// receives the number when there is one.
std::string_view SizeText(const platform::FolderEntry& entry, char (&digits)[16]) {
  if (entry.attributes & platform::kAttributeFolder) return "  Folder";
  if (entry.size >= (uint64_t{1} << 32)) return "   &gt; 4GB";
  if (entry.size < 1024) return "    &lt; 1K";
  // "%7dK": below 4 GiB the number of KiB has at most seven digits.
  char* end = digits + sizeof digits;
  char* p = end;
  *--p = 'K';
  uint64_t kib = entry.size / 1024;
  do {
    *--p = static_cast<char>('0' + kib % 10);
    kib /= 10;
  } while (kib != 0);
  while (end - p < 8) *--p = ' ';
  return std::string_view(p, static_cast<size_t>(end - p));
}

}  // namespace

ListingPage::ListingPage(std::string_view url, const std::string& folder, std::string_view host_name,
                         int32_t show_icons, bool upload_form, std::string_view folder_url, bool archive_button,
                         bool tls)
    : url_(url.empty() ? std::string_view("/") : url),
      root_(url_ == "/"),
      show_icons_(show_icons),
      upload_form_(upload_form),
      format_(std::make_unique<RowFormat>(ResourceView(STR_LIST_ROW))),
      local_offset_(platform::LocalOffsetNow()) {
  // Right after "<html>": what lets a phone lay the page out at its own width and name it, and
  // the page's one style element, which holds the rules of the upload form's script too.
  const std::string_view open = ResourceView(STR_PAGE_OPEN);
  const size_t after_html = open.starts_with(kHtmlTag) ? kHtmlTag.size() : 0;
  heading_ = open.substr(0, after_html);
  heading_ += kViewport;
  heading_ += "<title>";
  AppendShownName(heading_, url_);
  heading_ += "</title>";
  heading_ += "<style>";
  heading_ += kPhoneStyle;
  if (root_ && upload_form_) heading_ += UploadFormStyle();
  heading_ += "</style>";
  heading_ += open.substr(after_html);
  heading_ += tls ? "https://" : "http://";
  heading_ += host_name;
  AppendShownName(heading_, url_);
  if (root_) heading_ += ResourceView(STR_LIST_ROOT_TITLE);
  heading_ += ResourceView(STR_PAGE_HEADING_END);
  std::string link_base(folder_url.empty() ? std::string_view(url_) : folder_url);
  if (link_base.back() != '/') link_base += '/';
  AppendLink(folder_link_, link_base);
  if (archive_button) {
    heading_ += "<form action=\"";
    heading_ += folder_link_;
    heading_ += kArchiveButton;
  }
  const std::string header_icon = show_icons_ != 0 ? LoadResourceText(STR_ICON_BLANK) : std::string();
  heading_ += FormatText(LoadResourceText(STR_LIST_HEADER).c_str(), header_icon.c_str());

  if (show_icons_ != 0) {
    file_icon_ = ResourceView(STR_ICON_FILE);
    folder_icon_ = ResourceView(STR_ICON_FOLDER);
  }
  // A folder that cannot be read gives the page without rows.
  folder_.Open(folder);
}

ListingPage::~ListingPage() = default;

bool ListingPage::AppendBatch(BufferAppender& out, size_t budget) {
  if (stage_ == Stage::kComplete) return false;
  const int64_t start = out.size();
  if (stage_ == Stage::kHeading) {
    out.append(heading_);
    std::string().swap(heading_);
    stage_ = Stage::kRows;
  }
  // At least one entry per call; and entries that make no row (gone, or not to be examined)
  // count too, so that a folder of them alone does not become one long batch.
  const size_t enough = std::max<size_t>(budget, 1);
  const size_t most_entries = enough / 32 + 1;
  for (size_t examined = 0; static_cast<size_t>(out.size() - start) < enough && examined < most_entries; ++examined) {
    if (folder_.Done()) {
      folder_.Close();
      AppendEnd(out);
      stage_ = Stage::kComplete;
      break;
    }
    if (folder_.ExamineNext(entry_)) rows_ += AppendRow(entry_, out);
  }
  return true;
}

void ListingPage::AppendEnd(BufferAppender& out) {
  if (rows_ == 0) out.append(ResourceView(STR_LIST_EMPTY));
  if (root_ && upload_form_) {
    out.append(ResourceView(STR_UPLOAD_FORM));
    out.append(UploadFormScript());
  }
  out.append(ResourceView(STR_LIST_END));
  if (!root_) {
    const std::string parent_icon = show_icons_ != 0 ? LoadResourceText(STR_ICON_PARENT) : std::string();
    std::string parent = FormatText(LoadResourceText(STR_LIST_PARENT_LINK).c_str(), parent_icon.c_str());
    // "." is the parent of "/a/b" but the folder itself for "/a/b/": a page asked for with
    // the trailing slash links one step further up, so the link always leaves the folder.
    if (url_.back() == '/') {
      const size_t at = parent.find("href=\".\"");
      if (at != std::string::npos) parent.replace(at, 8, "href=\"..\"");
    }
    out.append(parent);
  }
  out.append(ResourceView(STR_LIST_RULE));
  out.append("\r\n");
}

int ListingPage::AppendRow(const platform::FolderEntry& entry, BufferAppender& out) {
  if (entry.name == ".." || (entry.attributes & platform::kAttributeHidden)) return 0;
  const bool is_folder = (entry.attributes & platform::kAttributeFolder) != 0;
  link_.assign(folder_link_);
  AppendLink(link_, entry.name);
  // A folder's link ends with "/", which is how mirroring tools tell folders from files; the
  // page it leads to then links up with "..".
  if (is_folder) link_ += '/';
  name_.clear();
  AppendShownName(name_, entry.name);
  char digits[16];
  const std::string_view size = SizeText(entry, digits);
  if (!date_valid_ || date_seconds_ != entry.last_write.seconds) {
    date_.clear();
    AppendListingDate(date_, entry.last_write, local_offset_);
    date_seconds_ = entry.last_write.seconds;
    date_valid_ = true;
  }
  const std::string_view icon = is_folder ? folder_icon_ : file_icon_;
  const std::string_view args[5] = {date_, size, link_, icon, name_};
  format_->Append(out, args);
  return 1;
}
