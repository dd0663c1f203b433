// ResolveTarget's result against a real folder: true only when the target is left for the
// file answer, false exactly when it wrote the answer itself (400, 404, a redirect to a
// default entry or to a folder's URL with its "/").
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/request_socket.h"
#include "response/resource_strings.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

TEST(ResolveTarget, TrueOnlyWhenNothingWasAnswered) {
  wyrtest::TempDir share;
  share.Write("a.txt", "a");
  share.Write("tool.exe", "MZ");
  share.Write("docs/index.html", "<p>");
  share.MakeFolder("plain");
  wyr_server_params params{};
  params.port = 8080;
  snprintf(params.shared_folder, sizeof params.shared_folder, "%s", share.path().c_str());
  auto server = std::make_shared<CWyrServer>(params);

  struct Case {
    const char* url;
    int32_t exec_kind;  // kExecQuery: the request line had a "?"
    bool resolved;
    int32_t status_id;
  } cases[] = {
      {"/a.txt", kExecNone, true, 0},
      {"/a.txt/more", kExecNone, true, 0},
      {"/plain/", kExecNone, true, 0},
      {"/plain", kExecNone, false, STR_STATUS_302},  // to "/plain/"
      {"/plain", kExecQuery, true, 0},                // left for the dispatch's 501
      {"/tool.exe", kExecQuery, true, 0},  // left for the dispatch's 501
      {"/missing.txt", kExecNone, false, STR_STATUS_404},
      {"/../outside", kExecNone, false, STR_STATUS_400},
      {"/a.txt", kExecQuery, false, STR_STATUS_400},
      {"/docs", kExecNone, false, STR_STATUS_302},
  };
  for (const Case& c : cases) {
    CRequestSocket connection(server);
    connection.request = std::make_unique<CRequest>();
    connection.request->url = c.url;
    connection.request->exec_kind = c.exec_kind;
    connection.response.buffer.clear();
    EXPECT_EQ(connection.ResolveTarget(), c.resolved) << c.url;
    EXPECT_EQ(connection.request->status_id, c.status_id) << c.url;
    EXPECT_EQ(connection.response.out_length == 0, c.resolved) << c.url;
  }
}

}  // namespace
