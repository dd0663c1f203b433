// Folder listings over real sockets: the page's exact bytes with rows in the file system's
// order, the root page with and without the upload form, empty folders, the size column at
// its limits, links that reach their entry whatever the name holds, the icons the page
// refers to, and folders of many entries: whole to a reader that takes one byte at a time,
// and consistent row by row while the folder changes under the page being sent.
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

// The root page with the upload form has the style element of its progress script.
std::string PageHead(const std::string& url, bool root, bool upload_form = false) {
  const std::string style = upload_form ? "<style>" + std::string(UploadFormStyle()) + "</style>" : "";
  return "<html>" + style + "<h1>http://" + g_server->host_name + url + (root ? "<p>P2P Shared Folder:<p>\n" : "") +
         "</h1><p>\n<pre> Last Modified       Size " + IconTag("Blank") + "Name\n<hr>\n";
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

  // The rows of the docs folder, by name.
  static std::map<std::string, std::string> DocsRows(const std::string& folder_url) {
    return {
        {"empty.bin", Row("03/04/21 10:36", "    &lt; 1K", folder_url + "empty.bin", "File", "empty.bin")},
        {"almost.bin", Row("03/04/21 10:36", "    &lt; 1K", folder_url + "almost.bin", "File", "almost.bin")},
        {"one.bin", Row("01/01/20 01:30", "      1K", folder_url + "one.bin", "File", "one.bin")},
        {"one-and-a-half.bin",
         Row("01/01/20 01:30", "      1K", folder_url + "one-and-a-half.bin", "File", "one-and-a-half.bin")},
        {"under-4g.bin", Row("07/08/99 23:59", "4194303K", folder_url + "under-4g.bin", "File", "under-4g.bin")},
        {"4g.bin", Row("07/08/99 23:59", "   &gt; 4GB", folder_url + "4g.bin", "File", "4g.bin")},
        {"sub", Row("01/01/20 01:30", "  Folder", folder_url + "sub/", "Folder", "sub")},
    };
  }

  // Checks `body` against the page of the folder at `folder` (below the shared folder): head
  // and tail byte for byte, the rows as a set and their order as the file system's.
  void ExpectPage(const std::string& body, const std::string& heading, bool root, bool upload_form,
                  const std::map<std::string, std::string>& rows, const std::string& folder) {
    const std::string head = PageHead(heading, root, upload_form);
    const std::string tail = PageTail(root, upload_form, heading.back() == '/');
    ASSERT_GE(body.size(), head.size() + tail.size()) << body;
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
    std::vector<std::string> got = SplitLines(body.substr(head.size(), body.size() - head.size() - tail.size()));
    std::vector<std::string> want;
    for (const auto& [name, row] : rows) want.push_back(row);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    std::vector<std::string> order;
    for (const std::string& name : ListFolder(folder)) {
      if (name[0] != '.') order.push_back(name);
    }
    EXPECT_EQ(LinkTexts(body), order) << "rows must come in the file system's order";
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

TEST_F(ListingTest, FolderPageWithOrWithoutTrailingSlash) {
  for (const std::string url : {"/docs", "/docs/"}) {
    SCOPED_TRACE(url);
    Response r = server.Get("GET " + url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-type"}));
    EXPECT_EQ(r.Header("Content-type"), "text/html; charset=utf-8");
    ExpectPage(r.body, url, false, false, DocsRows("/docs/"), dir.path() + "/docs");
  }
}

TEST_F(ListingTest, RootPageCarriesTheUploadFormOnlyWhileUploadsAreOn) {
  const std::map<std::string, std::string> rows = {
      {"readme.txt", Row("07/08/99 23:59", "    &lt; 1K", "/readme.txt", "File", "readme.txt")},
      {"docs", Row("03/04/21 10:36", "  Folder", "/docs/", "Folder", "docs")},
  };
  TempDir uploads;
  for (int enable : {0, 1, 0}) {
    SCOPED_TRACE(enable);
    server.EnableUpload(uploads.path(), enable);
    Response r = server.Get("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    ExpectPage(r.body, "/", true, enable != 0, rows, dir.path());
  }
  // Below the root the form never shows.
  Response docs = server.Get("GET /docs HTTP/1.0\r\n\r\n");
  EXPECT_EQ(docs.body.find("<form"), std::string::npos);
}

TEST_F(ListingTest, FoldersWithoutVisibleEntriesShowEmpty) {
  dir.MakeFolder("nothing");
  dir.Write("dots/.a", "x");
  dir.MakeFolder("dots/.b");
  for (const std::string url : {"/nothing", "/dots/"}) {
    SCOPED_TRACE(url);
    Response r = server.Get("GET " + url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, PageHead(url, false) + "<strong>empty</strong>\n" + PageTail(false, false, url.back() == '/'));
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
  };
  for (const Case& c : cases) dir.Write("names/" + c.name, "content of " + c.name);

  Response page = server.Get("GET /names HTTP/1.0\r\n\r\n");
  ASSERT_EQ(page.status_line, "HTTP/1.0 200 OK");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(page.body.find("<a href=\"" + c.href + "\">" + IconTag("File") + c.text + "</a>\n"), std::string::npos);
    Response file = server.Get("GET " + FromHtml(c.href) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(file.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(file.body, "content of " + c.name);
  }

  // The folder part of a link is encoded too, a folder's link ends with "/", and the heading
  // shows the URL path with its own bytes and references. The page that link leads to links
  // up with "..".
  dir.Write("a b&\xC3\xA7/my docs/inner.txt", "inner");
  Response outer = server.Get("GET /a%20b%26\xC3\xA7 HTTP/1.0\r\n\r\n");
  EXPECT_NE(outer.body.find("<html><h1>http://" + g_server->host_name + "/a b&amp;\xC3\xA7</h1>"), std::string::npos);
  const std::string folder_href = "/a%20b&amp;%C3%A7/my%20docs/";
  EXPECT_NE(outer.body.find("<a href=\"" + folder_href + "\">" + IconTag("Folder") + "my docs</a>\n"),
            std::string::npos);
  Response inner = server.Get("GET " + FromHtml(folder_href) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(inner.status_line, "HTTP/1.0 200 OK");
  EXPECT_NE(inner.body.find("<html><h1>http://" + g_server->host_name + "/a b&amp;\xC3\xA7/my docs/</h1>"),
            std::string::npos);
  EXPECT_NE(inner.body.find("<a href=\"" + folder_href + "inner.txt\">"), std::string::npos);
  EXPECT_NE(inner.body.find("<a href=\"..\">"), std::string::npos);
  // A folder's own name in the heading shows its control bytes as "?" too.
  dir.Write("bell\a/x.txt", "x");
  Response bell = server.Get("GET /bell%07/ HTTP/1.0\r\n\r\n");
  EXPECT_NE(bell.body.find("<html><h1>http://" + g_server->host_name + "/bell?/</h1>"), std::string::npos);
  EXPECT_NE(bell.body.find("<a href=\"/bell%07/x.txt\">"), std::string::npos);
}

TEST_F(ListingTest, IconsOfThePageAreServed) {
  Response page = server.Get("GET /docs HTTP/1.0\r\n\r\n");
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
  std::multiset<std::string> names;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "entry-" + std::to_string(i) + ".txt";
    int fd = open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    names.insert(name);
  }
  Response r = server.Get("GET /many HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  std::vector<std::string> texts = LinkTexts(r.body);
  EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()), names);
  EXPECT_EQ(r.body.substr(r.body.size() - 8), "<hr/>\n\r\n");
}

TEST_F(ListingTest, PageOfManyBatchesIsWholeForEveryReader) {
  // Names of many lengths, some with a space or "&", folders among files: about 400 KB of
  // page, many batches, rows cut at every offset.
  std::map<std::string, std::string> rows;
  for (int i = 0; i < 1800; ++i) {
    std::string name = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 41), 'x');
    if (i % 5 == 0) name += " with space";
    if (i % 13 == 0) name += " & more";
    std::string href = "/big/";
    for (char c : name) href += c == ' ' ? "%20" : c == '&' ? "&amp;" : std::string(1, c);
    std::string text;
    for (char c : name) text += c == '&' ? "&amp;" : std::string(1, c);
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
  std::string expected = PageHead("/big", false);
  for (const std::string& name : ListFolder(dir.path() + "/big")) {
    if (name[0] != '.') expected += rows.at(name);
  }
  expected += PageTail(false, false);

  const std::string request = "GET /big HTTP/1.0\r\n\r\n";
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
    ASSERT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected) << "the page differs from byte " << std::mismatch(r.body.begin(), r.body.end(), expected.begin()).first - r.body.begin();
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
    raw = ReadSlowly(server.port(), "GET /moving HTTP/1.0\r\n\r\n", 512, [&](const std::string& received) {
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
  const std::string head = PageHead("/moving", false);
  const std::string tail = PageTail(false, false);
  ASSERT_GT(r.body.size(), head.size() + tail.size());
  EXPECT_EQ(r.body.substr(0, head.size()), head);
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
  // Each row is an entry as it was when it was read: old ones may be there or gone (those
  // removed may have been read before), new ones may come or not, none twice, and every old
  // entry that stayed is there once.
  std::set<std::string> seen;
  for (const std::string& line : SplitLines(r.body.substr(head.size(), r.body.size() - head.size() - tail.size()))) {
    const std::vector<std::string> names = LinkTexts(line);
    ASSERT_EQ(names.size(), 1u) << line;
    SCOPED_TRACE(names[0]);
    EXPECT_EQ(line, row_of(names[0]));
    EXPECT_TRUE(seen.insert(names[0]).second) << "listed twice";
  }
  for (int i = 0; i < kOld; i += 2) EXPECT_EQ(seen.count(name_of("old", i)), 1u) << name_of("old", i);
}

}  // namespace
