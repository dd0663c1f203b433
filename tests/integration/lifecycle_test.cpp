// The exported functions' results and the module's states, step by step from the freshly
// loaded module on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "api/module_state.h"
#include "api/wyr_api.h"
#include "platform/host_name.h"
#include "server/listen_socket.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using wyrtest::TempDir;

// A socket listening on a free port, standing in for another program.
struct PortBlocker {
  int fd = -1;
  int port = 0;
  PortBlocker() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 5);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void Free() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~PortBlocker() { Free(); }
};

wyr_server_params Params(int port, const std::string& folder) {
  wyr_server_params p{};
  p.port = port;
  snprintf(p.shared_folder, sizeof p.shared_folder, "%s", folder.c_str());
  snprintf(p.reserved_text, sizeof p.reserved_text, "%s", "kept");
  return p;
}

wyr_ful_params Upload(const char* folder, int32_t option = 7) {
  wyr_ful_params p{};
  snprintf(p.upload_folder, sizeof p.upload_folder, "%s", folder);
  p.upload_option = option;
  return p;
}

bool Serves(int port) {
  int fd = wyrtest::ConnectTo(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// One test walks the whole state table, since the module starts Loaded only once.
TEST(Lifecycle, ResultCodesFollowTheStateTable) {
  TempDir dir;
  wyr_ful_params upload = Upload("/tmp/in");

  // Loaded.
  EXPECT_EQ(wyr_get_server_status(), WYR_STATUS_NONE);
  EXPECT_EQ(wyr_start_server(nullptr), WYR_ERR_NULL_PARAMS);
  EXPECT_EQ(wyr_enable_file_upload(nullptr, 1), WYR_ERR_NULL_PARAMS);
  EXPECT_EQ(wyr_enable_file_upload(&upload, 1), WYR_ERR_NO_SERVER);
  EXPECT_EQ(wyr_stop_server(), WYR_ERR_NO_SERVER);
  EXPECT_EQ(g_server, nullptr);
  EXPECT_EQ(g_running, 0);

  // A port another socket listens on: Stopped, with a fresh object and no listening socket.
  PortBlocker blocker;
  wyr_server_params busy = Params(blocker.port, dir.path());
  EXPECT_EQ(wyr_start_server(&busy), WYR_ERR_PORT_IN_USE);
  EXPECT_EQ(g_running, 0);
  ASSERT_NE(g_server, nullptr);
  EXPECT_EQ(g_server->listen_socket, nullptr);
  EXPECT_EQ(g_server->reserved_text, "kept");
  EXPECT_EQ(wyr_enable_file_upload(&upload, 1), WYR_OK);  // still finds that object
  EXPECT_EQ(g_server->upload_folder, "/tmp/in");
  EXPECT_EQ(g_server->upload_option, 7);
  EXPECT_EQ(wyr_get_server_status(), WYR_STATUS_NONE);

  // The port freed, a second start succeeds and replaces the object.
  blocker.Free();
  std::weak_ptr<CWyrServer> failed = g_server;
  EXPECT_EQ(wyr_start_server(&busy), WYR_OK);
  EXPECT_EQ(g_running, 1);
  EXPECT_TRUE(failed.expired());  // nothing else held the replaced object
  EXPECT_EQ(g_server->upload_folder, "");  // a new object has uploads off
  EXPECT_EQ(g_server->upload_enabled, 0);
  EXPECT_TRUE(Serves(blocker.port));
  EXPECT_EQ(wyr_get_server_status(), WYR_STATUS_NONE);

  // Running: a second start is refused and the server keeps serving.
  wyr_server_params other = Params(0, "/elsewhere");
  CWyrServer* running = g_server.get();
  EXPECT_EQ(wyr_start_server(&other), WYR_ERR_RUNNING);
  EXPECT_EQ(g_server.get(), running);
  EXPECT_TRUE(Serves(blocker.port));

  // Upload settings while running; white space is trimmed, any nonzero value counts as on.
  wyr_ful_params blank = Upload(" \t \n");
  EXPECT_EQ(wyr_enable_file_upload(&blank, 5), WYR_OK);
  EXPECT_EQ(g_server->upload_folder, "");
  EXPECT_EQ(g_server->upload_enabled, 5);
  wyr_ful_params padded = Upload("  /srv/in box \t");
  EXPECT_EQ(wyr_enable_file_upload(&padded, 0), WYR_OK);
  EXPECT_EQ(g_server->upload_folder, "/srv/in box");
  EXPECT_EQ(g_server->upload_enabled, 0);

  // Stop, twice: the object stays, the port is closed.
  EXPECT_EQ(wyr_stop_server(), WYR_OK);
  EXPECT_EQ(g_running, 0);
  EXPECT_EQ(g_server.get(), running);
  EXPECT_EQ(g_server->listen_socket, nullptr);
  EXPECT_FALSE(Serves(blocker.port));
  EXPECT_EQ(wyr_stop_server(), WYR_OK);
  EXPECT_EQ(wyr_enable_file_upload(&upload, 1), WYR_OK);  // settings survive a stop...
  EXPECT_EQ(g_server->upload_folder, "/tmp/in");

  // ...but the next start begins with uploads off and no folder.
  EXPECT_EQ(wyr_start_server(&busy), WYR_OK);
  EXPECT_EQ(g_server->upload_folder, "");
  EXPECT_EQ(g_server->upload_enabled, 0);
  EXPECT_EQ(wyr_stop_server(), WYR_OK);

  // Any other failure to listen is 5; a folder that does not exist is accepted.
  wyr_server_params bad_port = Params(70000, dir.path());
  EXPECT_EQ(wyr_start_server(&bad_port), WYR_ERR_LISTEN);
  EXPECT_EQ(g_running, 0);
  wyr_server_params missing = Params(0, dir.path() + "/not-there");
  EXPECT_EQ(wyr_start_server(&missing), WYR_OK);
  EXPECT_EQ(wyr_stop_server(), WYR_OK);
  EXPECT_EQ(wyr_get_server_status(), WYR_STATUS_NONE);
}

TEST(Lifecycle, SocketLayerThatCannotStartGivesOne) {
  // In a child, with no descriptor left, a new thread cannot make its message loop.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    while (dup(0) >= 0) {
    }
    int result = -1;
    std::thread t([&] {
      wyr_server_params p = Params(0, "/tmp");
      result = wyr_start_server(&p);
    });
    t.join();
    _exit(result == WYR_ERR_SOCKET_INIT ? 0 : 10 + result);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerObject, HostNameFallsBackToTheLowerCasedNodeName) {
  platform::SetNameSourcesForTesting([](std::string&) { return false; },
                                     [](std::string& n) {
                                       n = "BuildBox-7";
                                       return true;
                                     });
  CWyrServer server(Params(0, "/tmp"));
  platform::SetNameSourcesForTesting(nullptr, nullptr);
  EXPECT_EQ(server.host_name, "buildbox-7");
  CWyrServer normal(Params(0, "/tmp"));
  EXPECT_FALSE(normal.host_name.empty());
}

}  // namespace
