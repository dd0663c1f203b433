// The settings snapshot: made again only when a setting changed, and taken by a connection
// when its head is complete, so that wyr_enable_file_upload reaches the requests after it and
// leaves a request already under way as it began.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/request_socket.h"
#include "server/wyr_server.h"

namespace {

std::shared_ptr<CWyrServer> Server() {
  wyr_server_params params{};
  params.port = 8080;
  strcpy(params.shared_folder, "/srv/share");
  auto server = std::make_shared<CWyrServer>(params);
  server->host_name = "host";
  return server;
}

void Receive(CRequestSocket& c, const std::string& bytes) {
  std::vector<uint8_t>& area = c.ReceiveArea();
  ASSERT_LE(bytes.size(), area.size());
  memcpy(area.data(), bytes.data(), bytes.size());
  c.TakeReceived(static_cast<int>(bytes.size()));
}

TEST(ServerSettings, SnapshotIsRemadeOnlyWhenASettingChanges) {
  auto server = Server();
  std::shared_ptr<const ServerSettings> first = server->Settings();
  EXPECT_EQ(server->Settings(), first);
  EXPECT_EQ(first->shared_folder, "/srv/share");
  EXPECT_EQ(first->host_name, "host");
  EXPECT_EQ(first->port, 8080);

  server->upload_folder = "/srv/in";
  server->upload_enabled = 1;
  std::shared_ptr<const ServerSettings> second = server->Settings();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->upload_folder, "/srv/in");
  EXPECT_EQ(second->upload_enabled, 1);
  EXPECT_EQ(first->upload_enabled, 0);  // kept as it was by whoever holds it
  EXPECT_EQ(first->upload_folder, "");
}

TEST(ServerSettings, TakenWhenTheHeadIsComplete) {
  auto server = Server();
  server->upload_folder = "/srv/in";
  server->upload_enabled = 1;
  CRequestSocket connection(server);
  Receive(connection, "POST / HTTP/1.0\r\nContent-Length: 100\r\n");
  EXPECT_EQ(connection.settings, nullptr);  // an unfinished head holds none
  Receive(connection, "Content-Type: multipart/form-data; boundary=b\r\n\r\n");
  ASSERT_EQ(connection.reader.state, StateBody);
  ASSERT_NE(connection.settings, nullptr);

  server->upload_folder = "";
  server->upload_enabled = 0;
  EXPECT_EQ(connection.Settings().upload_enabled, 1);  // this request began with uploads on
  EXPECT_EQ(connection.Settings().upload_folder, "/srv/in");

  CRequestSocket later(server);
  Receive(later, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_NE(later.settings, nullptr);
  EXPECT_EQ(later.settings->upload_enabled, 0);
  EXPECT_EQ(later.settings->upload_folder, "");
}

}  // namespace
