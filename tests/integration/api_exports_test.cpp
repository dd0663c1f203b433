// The built module as a host sees it: exactly the four exported functions of ours, the two
// of the limits extension (<wyr/wyr_limits.h>), the four of who may come in
// (<wyr/wyr_access.h>) and the one of HTTPS (<wyr/wyr_tls.h>), with their parameter types in
// the exported names, and a server that answers through them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "api/wyr_api.h"
#include "platform/message_loop.h"

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only " + library;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return names;
  std::array<char, 1024> line{};
  while (fgets(line.data(), static_cast<int>(line.size()), p) != nullptr) {
    std::string text(line.data());
    size_t last = text.find_last_of(' ');
    std::string name = text.substr(last + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(Exports, ExactlyTheFourFunctionsAndTheExtensionsWithTheirTypes) {
  std::set<std::string> expected = {
      "_Z16wyr_start_serverPK17wyr_server_params",
      "_Z15wyr_stop_serverv",
      "_Z22wyr_enable_file_uploadPK14wyr_ful_paramsi",
      "_Z21wyr_get_server_statusv",
      "_Z13wyr_set_limit9WYR_LIMITl",
      "_Z13wyr_get_count9WYR_COUNT",
      "_Z24wyr_set_listen_addressesPKPKciPi",
      "_Z22wyr_get_listen_addressiPci",
      "_Z12wyr_set_auth13WYR_AUTH_MODEPKcS1_Pi",
      "_Z17wyr_hash_passwordPKcPci",
      "_Z11wyr_set_tlsPK14wyr_tls_paramsP19wyr_tls_certificate",
  };
  EXPECT_EQ(DefinedDynamicSymbols(std::string(WYR_BUILD_DIR) + "/libwyr_api.so"), expected);
}

TEST(Exports, ServesThroughTheSharedLibrary) {
  wyr_server_params params{};
  params.port = 0;
  snprintf(params.shared_folder, sizeof params.shared_folder, "%s", "/nonexistent-share");
  // Port 0 is not reported back through this interface; pick a free port first.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  params.port = ntohs(addr.sin_port);
  close(probe);
  ASSERT_EQ(wyr_start_server(&params), WYR_OK);

  std::atomic<bool> done{false};
  std::string response;
  std::thread client([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(params.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const char request[] = "GET /anything HTTP/1.0\r\n\r\n";
      send(fd, request, sizeof request - 1, 0);
      char buffer[4096];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    done = true;
  });
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  for (int i = 0; i < 2000 && !done; ++i) loop.Pump(5);
  client.join();
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(wyr_stop_server(), WYR_OK);
  EXPECT_EQ(wyr_get_server_status(), WYR_STATUS_NONE);
}

}  // namespace
