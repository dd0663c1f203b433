// The listing page built straight into a response buffer, for the cases no request over
// the wire can reach: icons switched off, an empty URL path, and a folder that has gone away
// between the mapping and the listing. Then the page made batch by batch: the same bytes
// whatever the budget, batches bounded by it (also in what they examine), and a folder that
// changes between batches.
#include "listing/listing_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "listing/upload_form.h"
#include "response/response_buffer.h"
#include "tests/support/test_server.h"

namespace {

using wyrtest::TempDir;
using wyrtest::WithoutHeadElements;

const std::string kIconTail = R"(.gif" align=bottom alt="     " border=0 width=16 height=16>)";

constexpr int64_t kMarch2021 = 1614834367;  // 2021-03-04 05:06:07 UTC
constexpr int64_t kJuly1999 = 931458599;    // 1999-07-08 18:29:59 UTC

void MakeFile(const std::string& path, off_t size, int64_t seconds) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The page's batches, each as it was appended.
std::vector<std::string> Batches(ListingPage& page, size_t budget) {
  std::vector<uint8_t> buffer;
  int64_t length = 0;
  BufferAppender out(buffer, length);
  std::vector<std::string> batches;
  for (int64_t before = 0; page.AppendBatch(out, budget); before = length) {
    batches.emplace_back(reinterpret_cast<const char*>(buffer.data()) + before, static_cast<size_t>(length - before));
  }
  return batches;
}

// The link texts of the rows in `text` (icons off: the text follows the href's ">").
std::vector<std::string> RowNames(const std::string& text) {
  std::vector<std::string> names;
  for (size_t at = 0; (at = text.find("<a href=\"/x/", at)) != std::string::npos;) {
    const size_t start = text.find("\">", at) + 2;
    const size_t end = text.find("</a>\n", start);
    names.push_back(text.substr(start, end - start));
    at = end;
  }
  return names;
}

class ListingPageTest : public ::testing::Test {
 protected:
  ListingPageTest() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  std::string Page(const std::string& url, const std::string& folder) {
    ListingPage page(url, folder, "host", show_icons, upload_form);
    ResponseBuffer out;
    BufferAppender appender = out.Appender();
    // As the exchange and the connection send it: the heading after the head, then batch by
    // batch as the body source.
    page.AppendBatch(appender, 0);
    while (!page.Ended()) page.Fill(appender);
    return std::string(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length));
  }

  TempDir dir;
  int32_t show_icons = 1;
  bool upload_form = false;
};

TEST_F(ListingPageTest, IconsOffLeaveNoImages) {
  std::string path = dir.Write("f.txt", "12345");
  timespec times[2] = {{1614834367, 0}, {1614834367, 0}};  // 2021-03-04 05:06:07 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  show_icons = 0;
  EXPECT_EQ(WithoutHeadElements(Page("/x", dir.path()), "/x"),
            "<html><h1>http://host/x</h1><p>\n"
            "<pre> Last Modified       Size Name\n<hr>\n"
            " 03/04/21 05:06      &lt; 1K <a href=\"/x/f.txt\">f.txt</a>\n"
            "</pre>\n"
            "<hr><h3><a href=\".\"> Parent Folder</a></h3>\n"
            "<hr/>\n\r\n");
}

TEST_F(ListingPageTest, EmptyUrlIsTheRoot) {
  upload_form = true;
  EXPECT_EQ(WithoutHeadElements(Page("", dir.path()), "/"),
            "<html><h1>http://host/<p>P2P Shared Folder:<p>\n</h1><p>\n"
            "<pre> Last Modified       Size <img src=\"/WyrSvrAdmin/Blank" + kIconTail + "Name\n<hr>\n"
            "<strong>empty</strong>\n"
            "<p><form action=f2.htm method=post encType=multipart/form-data> <p/>File to upload:\r\n"
            "<input type=file size=65 name=filetoupload multiple>\r\n\r\n"
            "<input type=submit name=submit value=UploadNow><br></form>" + std::string(UploadFormScript()) +
            "</pre>\n"
            "<hr/>\n\r\n");
}

// The form's script and its rules come with the form alone: the rules inside the page's one
// style element, the script right after the form.
TEST_F(ListingPageTest, TheUploadFormBringsItsScriptAndItsRulesInTheOneStyleElement) {
  dir.MakeFolder("x");
  for (const bool form : {true, false}) {
    for (const std::string url : {"/", "/x"}) {
      SCOPED_TRACE(url + (form ? " with the form" : ""));
      upload_form = form;
      const std::string page = Page(url, dir.path() + url);
      const bool offered = form && url == "/";
      const size_t open = page.find("<style>");
      ASSERT_NE(open, std::string::npos);
      const std::string style = page.substr(open, page.find("</style>") - open);
      EXPECT_EQ(page.find("<style", open + 1), std::string::npos) << "a second style element";
      EXPECT_EQ(style.find(UploadFormStyle()) != std::string::npos, offered);
      EXPECT_EQ(page.find(std::string("</form>") + std::string(UploadFormScript())) != std::string::npos, offered);
      EXPECT_EQ(page.find("<script"), offered ? page.find(UploadFormScript()) : std::string::npos);
    }
  }
}

TEST_F(ListingPageTest, VanishedFolderStillGivesAWholePage) {
  EXPECT_EQ(WithoutHeadElements(Page("/gone/", dir.path() + "/gone"), "/gone/"),
            "<html><h1>http://host/gone/</h1><p>\n"
            "<pre> Last Modified       Size <img src=\"/WyrSvrAdmin/Blank" + kIconTail + "Name\n<hr>\n"
            "<strong>empty</strong>\n"
            "</pre>\n"
            "<hr><h3><a href=\"..\"><img src=\"/WyrSvrAdmin/Prev" + kIconTail + " Parent Folder</a></h3>\n"
            "<hr/>\n\r\n");
}

TEST_F(ListingPageTest, BatchesOfAnyBudgetMakeThePageMadeWhole) {
  // Names of every length up to 60 bytes, some with characters the page encodes, folders
  // among them, and hidden entries that make no row: rows end at every offset of a batch.
  for (int i = 0; i < 400; ++i) {
    std::string name = std::string(static_cast<size_t>(i % 53 + 1), static_cast<char>('a' + i % 26)) + "-" + std::to_string(i);
    if (i % 9 == 0) name += " & <\"x\">";
    if (i % 11 == 0) name = "." + name;
    if (i % 7 == 0) {
      ASSERT_EQ(mkdir((dir.path() + "/" + name).c_str(), 0755), 0);
    } else {
      MakeFile(dir.path() + "/" + name, static_cast<off_t>(i) * 1500, kMarch2021 + i * 61);
    }
  }
  const std::string whole = Page("/big", dir.path());
  size_t longest_line = 0;
  for (size_t at = 0, end; at < whole.size(); at = end + 1) {
    end = whole.find('\n', at);
    if (end == std::string::npos) end = whole.size();
    longest_line = std::max(longest_line, end - at + 1);
  }
  const size_t end_of_page = whole.size() - whole.rfind("</pre>\n");

  for (size_t budget : {size_t{0}, size_t{1}, size_t{150}, size_t{4096}, kListingBatchSize}) {
    SCOPED_TRACE(budget);
    ListingPage page("/big", dir.path(), "host", 1, false);
    const std::vector<std::string> batches = Batches(page, budget);
    EXPECT_TRUE(page.Complete());
    std::string made;
    for (const std::string& batch : batches) {
      made += batch;
      // Past the budget by no more than the row that crossed it and the end of the page.
      EXPECT_LE(batch.size(), std::max<size_t>(budget, 1) + longest_line + end_of_page) << "batch " << made.size();
    }
    EXPECT_EQ(made, whole);
    EXPECT_GT(batches.size(), 4u) << "a page of several batches";
  }
}

TEST_F(ListingPageTest, FolderThatChangesBetweenBatchesGivesRowsOfRealEntries) {
  // Short names, so that far more of them are read ahead of their rows than one batch holds.
  auto name_of = [](const char* kind, int i) {
    char text[32];
    snprintf(text, sizeof text, "%s-%04d.txt", kind, i);
    return std::string(text);
  };
  constexpr int kOld = 3000, kNew = 500;
  for (int i = 0; i < kOld; ++i) MakeFile(dir.path() + "/" + name_of("old", i), 2048, kMarch2021);
  auto row = [](const std::string& date, const std::string& size, const std::string& name) {
    return " " + date + "  " + size + " <a href=\"/x/" + name + "\">" + name + "</a>\n";
  };

  ListingPage page("/x", dir.path(), "host", 0, false);
  std::vector<uint8_t> buffer;
  int64_t length = 0;
  BufferAppender out(buffer, length);
  // The heading, then entries one by one up to the first row ("." and ".." make none).
  std::string first;
  while (RowNames(first).empty()) {
    ASSERT_TRUE(page.AppendBatch(out, 1));
    first.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
  }
  ASSERT_EQ(RowNames(first).size(), 1u);
  // Every other old entry goes, new ones come.
  for (int i = 1; i < kOld; i += 2) ASSERT_EQ(unlink((dir.path() + "/" + name_of("old", i)).c_str()), 0);
  for (int i = 0; i < kNew; ++i) MakeFile(dir.path() + "/" + name_of("new", i), 5 * 1024, kJuly1999);
  std::string rest;
  for (const std::string& batch : Batches(page, 4096)) rest += batch;
  EXPECT_EQ(rest.substr(rest.size() - 8), "<hr/>\n\r\n");

  std::set<std::string> seen;
  const std::vector<std::string> first_names = RowNames(first);
  const std::vector<std::string> rest_names = RowNames(rest);
  for (const std::string& name : first_names) seen.insert(name);
  for (const std::string& name : rest_names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
    const bool is_new = name.rfind("new-", 0) == 0;
    const int number = std::stoi(name.substr(4, 4));
    // What was gone before its row was made has no row; every row is the entry as it is.
    EXPECT_TRUE(is_new || number % 2 == 0) << "a removed entry";
    const std::string expected = is_new ? row("07/08/99 18:29", "      5K", name) : row("03/04/21 05:06", "      2K", name);
    EXPECT_NE(rest.find(expected), std::string::npos);
  }
  for (int i = 0; i < kOld; i += 2) EXPECT_EQ(seen.count(name_of("old", i)), 1u) << name_of("old", i);
}

TEST_F(ListingPageTest, EntriesThatMakeNoRowStillCountTowardsABatch) {
  // Names read, then every entry gone: each batch examines a bounded number of names, so a
  // page of nothing but misses does not hold the thread for the whole folder at once.
  constexpr int kEntries = 3000;
  for (int i = 0; i < kEntries; ++i) MakeFile(dir.path() + "/f" + std::to_string(i), 0, kMarch2021);
  ListingPage page("/x/", dir.path(), "host", 0, false);
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(unlink((dir.path() + "/f" + std::to_string(i)).c_str()), 0);
  const std::vector<std::string> batches = Batches(page, 4096);
  EXPECT_GE(batches.size(), static_cast<size_t>(kEntries / (4096 / 32 + 1)));
  EXPECT_NE(batches.back().find("<strong>empty</strong>"), std::string::npos);
}

}  // namespace
