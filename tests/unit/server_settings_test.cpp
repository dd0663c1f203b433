// The settings snapshot: made again only when a setting changed, and taken by an exchange
// when its head is complete, so that wyr_enable_file_upload reaches the requests after it and
// leaves a request already under way as it began.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/resource_strings.h"
#include "http/exchange.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"
#include "tests/unit/exchange_driver.h"

namespace {

std::shared_ptr<CWyrServer> Server() { return std::make_shared<CWyrServer>(8080, "/srv/share", ""); }

TEST(ServerSettings, SnapshotIsRemadeOnlyWhenASettingChanges) {
  auto server = Server();
  std::shared_ptr<const ServerSettings> first = server->Settings();
  EXPECT_EQ(server->Settings(), first);
  EXPECT_EQ(first->shared_folder, "/srv/share");
  EXPECT_EQ(first->host_name, server->host_name);
  EXPECT_EQ(first->port, 8080);

  server->EnableUploads("/srv/in", 0, 1);
  std::shared_ptr<const ServerSettings> second = server->Settings();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->upload_folder, "/srv/in");
  EXPECT_EQ(second->upload_enabled, 1);
  EXPECT_EQ(first->upload_enabled, 0);  // kept as it was by whoever holds it
  EXPECT_EQ(first->upload_folder, "");
  EXPECT_EQ(server->Settings(), second);
}

// Whether an upload sent in two pieces, with uploads switched off between them, is stored.
bool StoredWhenSwitchedOffAfter(const std::string& first) {
  wyrtest::TempDir folder;
  auto server = Server();
  server->EnableUploads(folder.path(), 0, 1);
  const std::string body = "--b\r\nContent-Disposition: form-data; name=f; filename=\"a.txt\"\r\n\r\nhello\r\n--b--\r\n";
  const std::string request = "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  Exchange exchange(*server);
  wyrtest::Feed(exchange, first, first.size());
  server->EnableUploads(folder.path(), 0, 0);
  wyrtest::Feed(exchange, request.substr(first.size()), request.size());
  return wyrtest::ReadAnswer(exchange).find(ResourceView(STR_UPLOAD_DONE)) != std::string::npos;
}

TEST(ServerSettings, TakenWhenTheHeadIsComplete) {
  // Switched off while the head is still arriving: this request is answered by the
  // settings of the moment its head was complete.
  EXPECT_FALSE(StoredWhenSwitchedOffAfter("POST / HTTP/1.0\r\n"));
  // Switched off once the head is complete: the upload under way keeps them as they were.
  EXPECT_TRUE(StoredWhenSwitchedOffAfter(
      "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 79\r\n\r\n"));
}

}  // namespace
