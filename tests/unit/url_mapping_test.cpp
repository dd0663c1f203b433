// The mapping of a GET's URL against a real folder, seen from the exchange's answer: a target
// left for the file answer gets the file's or folder's status (or the 501 of a program), and
// the mapping answers the rest itself (400, 404, a redirect) with no body after the head.
// Whatever spelling a URL uses to reach a folder ("//host", "..%2f", "\"), every link and
// redirect the answer carries leads to this host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/resource_strings.h"
#include "http/exchange.h"
#include "tests/support/test_server.h"
#include "tests/unit/exchange_driver.h"

namespace {

TEST(ResolveTarget, LeavesTheTargetOrAnswersItself) {
  wyrtest::TempDir share;
  share.Write("a.txt", "a");
  share.Write("tool.exe", "MZ");
  share.Write("docs/index.html", "<p>");
  share.MakeFolder("plain");
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = share.path();
  settings.value.port = 8080;

  struct Case {
    const char* target;
    int32_t status_id;
  } cases[] = {
      {"/a.txt", STR_STATUS_200},
      {"/a.txt/more", STR_STATUS_200},
      {"/plain/", STR_STATUS_200},
      {"/plain", STR_STATUS_302},    // to "/plain/"
      {"/plain?x", STR_STATUS_501},  // a folder with a query, as before
      {"/tool.exe?x", STR_STATUS_501},  // a program is never run
      {"/missing.txt", STR_STATUS_404},
      {"/../outside", STR_STATUS_400},
      {"/a.txt?x", STR_STATUS_400},
      {"/docs", STR_STATUS_302},
  };
  for (const Case& c : cases) {
    Exchange exchange(settings);
    wyrtest::Feed(exchange, "GET " + std::string(c.target) + " HTTP/1.0\r\n\r\n", 1024);
    const std::string answer = wyrtest::ReadAnswer(exchange);
    EXPECT_EQ(exchange.request().status_id, c.status_id) << c.target;
    // What the mapping answers itself has nothing after its head.
    if (c.status_id != STR_STATUS_200) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << c.target << ": " << answer;
    }
  }
}

// Every href="..." and action="..." of a page (the archive's button is a form).
std::vector<std::string> Links(const std::string& page) {
  std::vector<std::string> links;
  for (const std::string_view attribute : {"href=\"", "action=\""}) {
    for (size_t at = 0; (at = page.find(attribute, at)) != std::string::npos;) {
      at += attribute.size();
      const size_t end = page.find('"', at);
      links.push_back(page.substr(at, end - at));
      at = end;
    }
  }
  return links;
}

std::string LocationOf(const std::string& answer) {
  const size_t at = answer.find("\r\nLocation: ");
  if (at == std::string::npos) return {};
  const size_t start = at + 12;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

TEST(ResolveTarget, LinksAndRedirectsStayOnThisHost) {
  wyrtest::TempDir share;
  share.Write("docs/a.txt", "a");
  share.MakeFolder("docs/sub");
  share.Write("host/b.txt", "b");
  share.Write("site/index.html", "<p>");
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = share.path();
  settings.value.port = 8080;
  const std::string origin = "http://host:8080/";

  struct Case {
    const char* target;
    std::vector<std::string> rows;  // the rows' links in name order, when the answer is a listing
    std::string location;           // the redirect's, when it is one
  } cases[] = {
      {"//evil.example/..%2fdocs/", {"/docs/.zip", "/docs/a.txt", "/docs/sub/"}, ""},
      {"//evil.example/..%2fdocs", {}, origin + "docs/"},  // a folder without its "/"
      {"/%2f%2fevil.example%2f..%2fdocs/", {"/docs/.zip", "/docs/a.txt", "/docs/sub/"}, ""},
      {"///docs//sub/..//", {"/docs/.zip", "/docs/a.txt", "/docs/sub/"}, ""},
      {"//host/", {"/host/.zip", "/host/b.txt"}, ""},
      {"/%2f%2fhost", {}, origin + "host/"},
      {"/%2f/host/", {"/host/.zip", "/host/b.txt"}, ""},
      {"/docs/..%2f%2fhost/", {"/host/.zip", "/host/b.txt"}, ""},
      {"//evil.example/..%2f", {"/.zip", "/docs/", "/host/", "/site/"}, ""},
      {"//evil.example/..%2fsite/", {}, origin + "site/index.html"},
      {"//site", {}, origin + "site/index.html"},
      {"/%2f%2fsite%2f", {}, origin + "site/index.html"},
      // "\" spellings: whatever they map to, nothing leads away.
      {"/\\host/", {}, ""},
      {"/%5chost/", {}, ""},
      {"/%5c%5chost/", {}, ""},
      {"/..%5c", {}, ""},
      {"/docs/..%5cdocs/", {}, ""},
      {"/..%5c..%5cdocs/", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Exchange exchange(settings);
    wyrtest::Feed(exchange, "GET " + std::string(c.target) + " HTTP/1.0\r\n\r\n", 1024);
    const std::string answer = wyrtest::ReadAnswer(exchange);
    std::vector<std::string> rows;
    for (const std::string& link : Links(answer)) {
      // Only the parent link is relative; every other starts with one "/" and a name.
      if (link == "." || link == "..") continue;
      ASSERT_GE(link.size(), 2u) << link;
      EXPECT_EQ(link[0], '/') << link;
      EXPECT_NE(link[1], '/') << link;
      EXPECT_NE(link[1], '\\') << link;
      EXPECT_EQ(link.find("//"), std::string::npos) << link;
      EXPECT_EQ(link.find(':'), std::string::npos) << link;
      rows.push_back(link);
    }
    const std::string location = LocationOf(answer);
    if (!location.empty()) {
      ASSERT_TRUE(location.starts_with(origin)) << location;
      EXPECT_EQ(location.find("//", origin.size() - 1), std::string::npos) << location;
      EXPECT_NE(location[origin.size()], '\\') << location;
    }
    std::sort(rows.begin(), rows.end());
    if (!c.rows.empty()) {
      EXPECT_EQ(rows, c.rows);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(location, c.location);
    }
  }
}

}  // namespace
