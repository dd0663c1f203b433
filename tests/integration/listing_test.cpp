// Folder listings over real sockets: the page's exact bytes with the elements that fit it to a
// phone and rows in page order (folders first, natural order), the root page with and without
// the upload form, empty folders, the size column at its limits, links that reach their entry
// whatever the name holds, the icons the page refers to, a folder that may be read but not
// searched, and folders of many entries: whole to a reader that takes one byte at a time, and
// consistent row by row while the folder changes under the page being sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/module_state.h"
#include "listing/name_order.h"
#include "listing/upload_form.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;

// The local dates below are for this zone: UTC plus 5:30 all year, so minutes and the day
// both move.
constexpr const char* kZone = "<+0530>-5:30";

constexpr int64_t kMarch2021 = 1614834367;  // 2021-03-04 05:06:07 UTC: "03/04/21 10:36"
constexpr int64_t kEndOf2019 = 1577822400;  // 2019-12-31 20:00:00 UTC: "01/01/20 01:30"
constexpr int64_t kJuly1999 = 931458599;    // 1999-07-08 18:29:59 UTC: "07/08/99 23:59"

std::string IconTag(const std::string& image) {
  return R"(<img src="/WyrSvrAdmin/)" + image + R"(.gif" align=bottom alt="     " border=0 width=16 height=16>)";
}

const std::string kUploadForm =
    "<p><form action=f2.htm method=post encType=multipart/form-data> <p/>File to upload:\r\n"
    "<input type=file size=65 name=filetoupload multiple>\r\n\r\n"
    "<input type=submit name=submit value=UploadNow><br></form>" +
    std::string(UploadFormScript());

void SetTime(const std::string& path, int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file of `size` bytes that takes no room on disk.
std::string MakeSparse(const TempDir& dir, const std::string& relative, int64_t size, int64_t seconds) {
  std::string path = dir.Write(relative, "");
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
  SetTime(path, seconds);
  return path;
}

std::string Row(const std::string& date, const std::string& size, const std::string& href, const std::string& icon,
                const std::string& text) {
  std::string padded = date;
  padded.resize(15, ' ');
  return " " + padded + " " + size + " <a href=\"" + href + "\">" + IconTag(icon) + text + "</a>\n";
}

// The heading, the button that gets the folder's archive and the column header.
std::string PageHead(const std::string& url, bool root) {
  const std::string folder_url = url.ends_with('/') ? url : url + "/";
  return "<html><h1>http://" + g_server->host_name + url + (root ? "<p>P2P Shared Folder:<p>\n" : "") +
         "</h1><p>\n<form action=\"" + folder_url +
         ".zip\"><input type=submit value=\"Download this folder as .zip\"></form>\n"
         "<pre> Last Modified       Size " + IconTag("Blank") + "Name\n<hr>\n";
}

// The parent link of "/a/b/" has to go up one more step than that of "/a/b".
std::string PageTail(bool root, bool upload_form, bool trailing_slash = false) {
  std::string tail = upload_form ? kUploadForm : "";
  tail += "</pre>\n";
  const std::string parent = trailing_slash ? ".." : ".";
  if (!root) tail += "<hr><h3><a href=\"" + parent + "\">" + IconTag("Prev") + " Parent Folder</a></h3>\n";
  return tail + "<hr/>\n\r\n";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The link text of each row, in page order.
std::vector<std::string> LinkTexts(const std::string& body) {
  std::vector<std::string> texts;
  const std::string marker = "border=0 width=16 height=16>";
  size_t at = 0;
  while ((at = body.find("<a href=\"/", at)) != std::string::npos) {
    size_t start = body.find(marker, at) + marker.size();
    size_t end = body.find("</a>\n", start);
    texts.push_back(body.substr(start, end - start));
    at = end;
  }
  return texts;
}

// Undoes the four character references the page uses.
std::string FromHtml(const std::string& text) {
  static const std::pair<std::string, char> kReferences[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [reference, c] : kReferences) {
      if (text.compare(i, reference.size(), reference) == 0) {
        out += c;
        i += reference.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

class ListingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* zone = getenv("TZ");
    saved_zone_ = zone != nullptr ? new std::string(zone) : nullptr;
    setenv("TZ", kZone, 1);
    tzset();
  }
  static void TearDownTestSuite() {
    if (saved_zone_ != nullptr) {
      setenv("TZ", saved_zone_->c_str(), 1);
      delete saved_zone_;
      saved_zone_ = nullptr;
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  ListingTest() : server(dir.path()) {
    SetTime(dir.Write("readme.txt", "read me\n"), kJuly1999);
    dir.MakeFolder("docs");
    MakeSparse(dir, "docs/empty.bin", 0, kMarch2021);
    MakeSparse(dir, "docs/almost.bin", 1023, kMarch2021);
    MakeSparse(dir, "docs/one.bin", 1024, kEndOf2019);
    MakeSparse(dir, "docs/one-and-a-half.bin", 1535, kEndOf2019);
    MakeSparse(dir, "docs/under-4g.bin", 4294967295, kJuly1999);
    MakeSparse(dir, "docs/4g.bin", 4294967296, kJuly1999);
    SetTime(dir.MakeFolder("docs/sub"), kEndOf2019);
    dir.Write("docs/.secret", "not listed");
    dir.MakeFolder("docs/.git");
    SetTime(dir.path() + "/docs", kMarch2021);
  }

  // The rows of the docs folder, in page order: the folder, then "4" before letters and
  // "-" before ".".
  static std::vector<std::string> DocsRows(const std::string& folder_url) {
    return {
        Row("01/01/20 01:30", "  Folder", folder_url + "sub/", "Folder", "sub"),
        Row("07/08/99 23:59", "   &gt; 4GB", folder_url + "4g.bin", "File", "4g.bin"),
        Row("03/04/21 10:36", "    &lt; 1K", folder_url + "almost.bin", "File", "almost.bin"),
        Row("03/04/21 10:36", "    &lt; 1K", folder_url + "empty.bin", "File", "empty.bin"),
        Row("01/01/20 01:30", "      1K", folder_url + "one-and-a-half.bin", "File", "one-and-a-half.bin"),
        Row("01/01/20 01:30", "      1K", folder_url + "one.bin", "File", "one.bin"),
        Row("07/08/99 23:59", "4194303K", folder_url + "under-4g.bin", "File", "under-4g.bin"),
    };
  }

  // Checks `body` byte for byte against the page with the heading `heading` (the URL path)
  // and these rows in this order.
  static void ExpectPage(const std::string& body, const std::string& heading, bool root, bool upload_form,
                         const std::vector<std::string>& rows) {
    std::string expected = PageHead(heading, root);
    for (const std::string& row : rows) expected += row;
    expected += PageTail(root, upload_form, heading.back() == '/');
    EXPECT_EQ(WithoutHeadElements(body, heading), expected);
  }

  TempDir dir;
  TestServer server;
  static std::string* saved_zone_;
};

std::string* ListingTest::saved_zone_ = nullptr;

// The size column of a file of `size` bytes, 1 KiB or more and below 4 GiB.
std::string KiBColumn(int64_t size) {
  char text[16];
  snprintf(text, sizeof text, "%7dK", static_cast<int>(size / 1024));
  return text;
}

// Reads the answer to `request` from a connection whose receive buffer is small, `take`
// bytes per recv, calling `between(received)` after each.
std::string ReadSlowly(int port, const std::string& request, size_t take,
                       const std::function<void(const std::string&)>& between = nullptr) {
  int fd = ConnectTo(port, 4096);
  if (fd < 0) return "";
  std::string received;
  if (SendAll(fd, request)) {
    std::vector<char> chunk(take);
    for (;;) {
      ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.append(chunk.data(), static_cast<size_t>(n));
      if (between) between(received);
    }
  }
  close(fd);
  return received;
}

TEST_F(ListingTest, FolderPage) {
  Response r = server.Get("GET /docs/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-type"}));
  EXPECT_EQ(r.Header("Content-type"), "text/html; charset=utf-8");
  ExpectPage(r.body, "/docs/", false, false, DocsRows("/docs/"));
  // Without its "/" the folder is where the page's links lead.
  EXPECT_EQ(server.Get("GET /docs HTTP/1.0\r\n\r\n").Header("Location"),
            "http://" + g_server->host_name + ":" + std::to_string(server.port()) + "/docs/");
}

TEST_F(ListingTest, RowsComeInPageOrder) {
  // Folders and files mixed, letter case, digit runs, accents (UTF-8) and a Latin-1 name.
  struct Entry {
    std::string name;
    bool folder;
  };
  const std::vector<Entry> page_order = {
      {"2021", true},
      {"2022-archive", true},
      {"Album 9", true},
      {"album 10", true},
      {"Beta", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"01 intro.mp3", false},
      {"1 intro.mp3", false},
      {"2 verse.mp3", false},
      {"10 outro.mp3", false},
      {"ABC.txt", false},
      {"abc.txt", false},
      {"IMG_2.jpg", false},
      {"img_10.jpg", false},
      {"IMG_0011.jpg", false},
      {"notes 99999999999999999999.txt", false},
      {"notes 100000000000000000000.txt", false},
      {"r\xC3\xA9sum\xC3\xA9.pdf", false},
      {"Zoo.txt", false},
      {"\xC3\xA9" "cole.txt", false},
      {"\xE9t\xE9 latin1.txt", false},
  };
  // Made last first: neither the order of making nor the file system's is the page's.
  for (auto it = page_order.rbegin(); it != page_order.rend(); ++it) {
    const Entry& e = *it;
    if (e.folder) {
      dir.MakeFolder("order/" + e.name);
    } else {
      dir.Write("order/" + e.name, "x");
    }
  }
  dir.Write("order/.hidden", "x");
  Response r = server.Get("GET /order/ HTTP/1.0\r\n\r\n");
  ASSERT_EQ(r.status_line, "HTTP/1.0 200 OK");
  std::vector<std::string> expected;
  for (const Entry& e : page_order) expected.push_back(e.name);
  EXPECT_EQ(LinkTexts(r.body), expected);
}

TEST_F(ListingTest, RootPageCarriesTheUploadFormOnlyWhileUploadsAreOn) {
  const std::vector<std::string> rows = {
      Row("03/04/21 10:36", "  Folder", "/docs/", "Folder", "docs"),
      Row("07/08/99 23:59", "    &lt; 1K", "/readme.txt", "File", "readme.txt"),
  };
  TempDir uploads;
  for (int enable : {0, 1, 0}) {
    SCOPED_TRACE(enable);
    server.EnableUpload(uploads.path(), enable);
    Response r = server.Get("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    ExpectPage(r.body, "/", true, enable != 0, rows);
  }
  // Below the root the form never shows.
  Response docs = server.Get("GET /docs/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(docs.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(docs.body.find("f2.htm"), std::string::npos);
}

TEST_F(ListingTest, FoldersWithoutVisibleEntriesShowEmpty) {
  dir.MakeFolder("nothing");
  dir.Write("dots/.a", "x");
  dir.MakeFolder("dots/.b");
  for (const std::string url : {"/nothing/", "/dots/"}) {
    SCOPED_TRACE(url);
    Response r = server.Get("GET " + url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(WithoutHeadElements(r.body, url),
              PageHead(url, false) + "<strong>empty</strong>\n" + PageTail(false, false, true));
  }
}

TEST_F(ListingTest, EveryLinkReachesItsEntry) {
  struct Case {
    std::string name, href, text;
  };
  const std::vector<Case> cases = {
      {"a b.txt", "/names/a%20b.txt", "a b.txt"},
      {"x&y.txt", "/names/x&amp;y.txt", "x&amp;y.txt"},
      {"<tag>.txt", "/names/&lt;tag&gt;.txt", "&lt;tag&gt;.txt"},
      {"say \"hi\".txt", "/names/say%20&quot;hi&quot;.txt", "say &quot;hi&quot;.txt"},
      {"100%.txt", "/names/100%25.txt", "100%.txt"},
      {"%41.txt", "/names/%2541.txt", "%41.txt"},
      {"%%.txt", "/names/%25%25.txt", "%%.txt"},
      {"a#b.txt", "/names/a%23b.txt", "a#b.txt"},
      {"why?.txt", "/names/why%3F.txt", "why?.txt"},
      {"plus+sign.txt", "/names/plus+sign.txt", "plus+sign.txt"},
      // Control bytes show as "?"; the link keeps them.
      {"tab\there.txt", "/names/tab%09here.txt", "tab?here.txt"},
      {"line\nbreak.txt", "/names/line%0Abreak.txt", "line?break.txt"},
      {"esc\x1B[31mred\r.txt", "/names/esc%1B[31mred%0D.txt", "esc?[31mred?.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC.txt", "/names/caf%C3%A9%20%E2%82%AC.txt", "caf\xC3\xA9 \xE2\x82\xAC.txt"},
      {"\xCE\xB1\xCE\xB2\xCE\xB3 \xE6\x97\xA5\xE6\x9C\xAC.txt", "/names/%CE%B1%CE%B2%CE%B3%20%E6%97%A5%E6%9C%AC.txt",
       "\xCE\xB1\xCE\xB2\xCE\xB3 \xE6\x97\xA5\xE6\x9C\xAC.txt"},
      // Latin-1, not UTF-8: the bytes go through the link as they are.
      {"caf\xE9 &\xFF.txt", "/names/caf%E9%20&amp;%FF.txt", "caf\xE9 &amp;\xFF.txt"},
      {"del\x7F.txt", "/names/del%7F.txt", "del?.txt"},
      // A byte of a name here, a separator to browsers.
      {"back\\slash.txt", "/names/back%5Cslash.txt", "back\\slash.txt"},
      {"a\\..\\b.txt", "/names/a%5C..%5Cb.txt", "a\\..\\b.txt"},
  };
  for (const Case& c : cases) dir.Write("names/" + c.name, "content of " + c.name);

  Response page = server.Get("GET /names/ HTTP/1.0\r\n\r\n");
  ASSERT_EQ(page.status_line, "HTTP/1.0 200 OK");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(page.body.find("<a href=\"" + c.href + "\">" + IconTag("File") + c.text + "</a>\n"), std::string::npos);
    Response file = server.Get("GET " + FromHtml(c.href) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(file.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(file.body, "content of " + c.name);
  }

  // The folder part of a link is encoded too, a folder's link ends with "/", and the heading
  // and the title show the URL path with its own bytes and references. The page that link
  // leads to links up with "..".
  dir.Write("a b&<\xC3\xA7/my docs/inner.txt", "inner");
  Response outer = server.Get("GET /a%20b%26%3C\xC3\xA7/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(WithoutHeadElements(outer.body, "/a b&amp;&lt;\xC3\xA7/")
                .rfind("<html><h1>http://" + g_server->host_name + "/a b&amp;&lt;\xC3\xA7/</h1>", 0),
            0u);
  const std::string folder_href = "/a%20b&amp;&lt;%C3%A7/my%20docs/";
  EXPECT_NE(outer.body.find("<a href=\"" + folder_href + "\">" + IconTag("Folder") + "my docs</a>\n"),
            std::string::npos);
  Response inner = server.Get("GET " + FromHtml(folder_href) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(inner.status_line, "HTTP/1.0 200 OK");
  EXPECT_NE(inner.body.find("<h1>http://" + g_server->host_name + "/a b&amp;&lt;\xC3\xA7/my docs/</h1>"),
            std::string::npos);
  EXPECT_NE(inner.body.find("<a href=\"" + folder_href + "inner.txt\">"), std::string::npos);
  EXPECT_NE(inner.body.find("<a href=\"..\">"), std::string::npos);
  // A folder's own name in the heading and the title shows its control bytes as "?" too.
  dir.Write("bell\a/x.txt", "x");
  Response bell = server.Get("GET /bell%07/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(WithoutHeadElements(bell.body, "/bell?/").rfind("<html><h1>http://" + g_server->host_name + "/bell?/</h1>", 0),
            0u);
  EXPECT_NE(bell.body.find("<a href=\"/bell%07/x.txt\">"), std::string::npos);
}

TEST_F(ListingTest, IconsOfThePageAreServed) {
  Response page = server.Get("GET /docs/ HTTP/1.0\r\n\r\n");
  std::set<std::string> sources;
  for (size_t at = 0; (at = page.body.find("<img src=\"", at)) != std::string::npos;) {
    at += 10;
    sources.insert(page.body.substr(at, page.body.find('"', at) - at));
  }
  const std::set<std::string> expected = {"/WyrSvrAdmin/Blank.gif", "/WyrSvrAdmin/File.gif", "/WyrSvrAdmin/Folder.gif",
                                          "/WyrSvrAdmin/Prev.gif"};
  EXPECT_EQ(sources, expected);
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    Response icon = server.Get("GET " + source + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(icon.status_line, "HTTP/1.0 200 OK");
    const std::string image = ReadFile(std::string(WYR_SOURCE_DIR) + "/host/icons" + source.substr(12));
    ASSERT_EQ(image.substr(0, 4), "GIF8");
    EXPECT_EQ(icon.body, image);
  }
}

TEST_F(ListingTest, FolderOfTenThousandEntries) {
  constexpr int kEntries = 10000;
  std::string folder = dir.MakeFolder("many");
  std::vector<std::string> names;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "entry-" + std::to_string(i) + ".txt";
    int fd = open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    names.push_back(name);  // entry-9 before entry-10: by number
  }
  Response r = server.Get("GET /many/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(LinkTexts(r.body), names);
  EXPECT_EQ(r.body.substr(r.body.size() - 8), "<hr/>\n\r\n");
}

TEST_F(ListingTest, PageOfManyBatchesIsWholeForEveryReader) {
  // Names of many lengths, some with a space or "&", folders among files: about 400 KB of
  // page, many batches, rows cut at every offset.
  std::map<std::string, std::string> rows;
  std::vector<std::string> names;
  for (int i = 0; i < 1800; ++i) {
    std::string name = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 41), 'x');
    if (i % 5 == 0) name += " with space";
    if (i % 13 == 0) name += " & more";
    std::string href = "/big/";
    for (char c : name) href += c == ' ' ? "%20" : c == '&' ? "&amp;" : std::string(1, c);
    std::string text;
    for (char c : name) text += c == '&' ? "&amp;" : std::string(1, c);
    names.push_back(name);
    if (i % 10 == 0) {
      SetTime(dir.MakeFolder("big/" + name), kEndOf2019);
      rows[name] = Row("01/01/20 01:30", "  Folder", href + "/", "Folder", text);
    } else {
      const int64_t size = int64_t{1024} * (i * 37 % 5000 + 1);
      MakeSparse(dir, "big/" + name, size, i % 2 == 0 ? kMarch2021 : kJuly1999);
      rows[name] = Row(i % 2 == 0 ? "03/04/21 10:36" : "07/08/99 23:59", KiBColumn(size), href, "File", text);
    }
  }
  dir.Write("big/.hidden", "not listed");
  // The order itself is RowsComeInPageOrder's concern; here the page must be whole.
  std::vector<PageEntry> entries;
  for (size_t i = 0; i < names.size(); ++i) entries.push_back({names[i], i % 10 == 0});
  SortInPageOrder(entries);
  std::string expected = PageHead("/big/", false);
  for (const PageEntry& e : entries) expected += rows.at(std::string(e.name));
  expected += PageTail(false, false, true);

  const std::string request = "GET /big/ HTTP/1.0\r\n\r\n";
  struct Reader {
    const char* what;
    std::function<std::string()> read;
  };
  const std::vector<Reader> readers = {
      {"all at once", [&] { return server.Exchange(request); }},
      {"one byte at a time", [&] {
         std::string raw;
         server.RunClient([&] { raw = ReadSlowly(server.port(), request, 1); });
         return raw;
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.what);
    Response r = ParseResponse(reader.read());
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.Header("Content-type"), "text/html; charset=utf-8");
    const std::string body = WithoutHeadElements(r.body, "/big/");
    ASSERT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << "the page differs from byte " << std::mismatch(body.begin(), body.end(), expected.begin()).first - body.begin();
  }
}

TEST_F(ListingTest, FolderThatGainsAndLosesEntriesWhileItsPageIsSent) {
  constexpr int kOld = 3000, kNew = 600;
  auto name_of = [](const char* kind, int i) {
    char text[32];
    snprintf(text, sizeof text, "%s-%04d.txt", kind, i);
    return std::string(text);
  };
  auto row_of = [](const std::string& name) {
    return name.rfind("new-", 0) == 0 ? Row("07/08/99 23:59", "      5K", "/moving/" + name, "File", name)
                                      : Row("03/04/21 10:36", "      2K", "/moving/" + name, "File", name);
  };
  for (int i = 0; i < kOld; ++i) MakeSparse(dir, "moving/" + name_of("old", i), 2048, kMarch2021);

  // The client reads a little of the page and waits while the folder changes, then reads
  // the rest; the loop is not pumped while the folder changes.
  std::atomic<int> stage{0};
  std::string raw;
  std::thread client([&] {
    raw = ReadSlowly(server.port(), "GET /moving/ HTTP/1.0\r\n\r\n", 512, [&](const std::string& received) {
      if (stage.load() == 0 && received.size() >= 8192) {
        stage = 1;
        while (stage.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    stage = 3;
  });
  const bool part_read = server.PumpUntil([&] { return stage.load() != 0; }, 60000);
  for (int i = 1; i < kOld; i += 2) unlink((dir.path() + "/moving/" + name_of("old", i)).c_str());
  for (int i = 0; i < kNew; ++i) MakeSparse(dir, "moving/" + name_of("new", i), 5 * 1024, kJuly1999);
  stage = 2;
  const bool all_read = server.PumpUntil([&] { return stage.load() == 3; }, 60000);
  client.join();
  ASSERT_TRUE(part_read && all_read);

  const Response r = ParseResponse(raw);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  const std::string body = WithoutHeadElements(r.body, "/moving/");
  const std::string head = PageHead("/moving/", false);
  const std::string tail = PageTail(false, false, true);
  ASSERT_GT(body.size(), head.size() + tail.size());
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  // Each row is an entry as it was when it was read: old ones may be there or gone (those
  // removed may have been read before), new ones may come or not, none twice, and every old
  // entry that stayed is there once.
  std::set<std::string> seen;
  for (const std::string& line : SplitLines(body.substr(head.size(), body.size() - head.size() - tail.size()))) {
    const std::vector<std::string> names = LinkTexts(line);
    ASSERT_EQ(names.size(), 1u) << line;
    SCOPED_TRACE(names[0]);
    EXPECT_EQ(line, row_of(names[0]));
    EXPECT_TRUE(seen.insert(names[0]).second) << "listed twice";
  }
  for (int i = 0; i < kOld; i += 2) EXPECT_EQ(seen.count(name_of("old", i)), 1u) << name_of("old", i);
}

// In a folder that may be read but not searched (mode 0744 for all but its owner), no entry
// can be examined, so none gets a row: not one that reads 01/01/70 with a link that answers
// 404. Permission bits do not stop root, so run as root the host runs as nobody.
TEST(ListingOfAFolderThatCannotBeSearched, HasNoRows) {
  TempDir dir;
  dir.Write("share/locked/a.txt", "a");
  dir.MakeFolder("share/locked/sub");
  const std::string locked = dir.path() + "/share/locked";
  std::vector<std::string> run_through;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    run_through = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0744), 0);
  } else {
    ASSERT_EQ(chmod(locked.c_str(), 0644), 0);  // its owner may read it, not search it
  }
  HostProcess host({.folder = dir.path() + "/share", .run_through = run_through});
  ASSERT_TRUE(host.WaitUntilListening());
  auto get = [&](const std::string& target) {
    std::string raw;
    const int fd = ConnectTo(host.port());
    if (fd >= 0 && SendAll(fd, "GET " + target + " HTTP/1.0\r\n\r\n")) raw = ReadToEnd(fd);
    if (fd >= 0) close(fd);
    return ParseResponse(raw);
  };
  const Response page = get("/locked/");
  EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK");
  EXPECT_NE(page.body.find("<strong>empty</strong>"), std::string::npos) << page.body;
  EXPECT_EQ(LinkTexts(page.body), std::vector<std::string>{});
  // The folder itself is listed where it is.
  EXPECT_EQ(LinkTexts(get("/").body), std::vector<std::string>{"locked"});
  chmod(locked.c_str(), 0755);
}

}  // namespace
