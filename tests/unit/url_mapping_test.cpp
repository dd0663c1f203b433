// The mapping of a GET's URL against a real folder, seen from the exchange's answer: a target
// left for the file answer gets the file's or folder's status (or the 501 of a program), and
// the mapping answers the rest itself (400, 404, a redirect) with no body after the head.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
