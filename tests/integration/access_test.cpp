// Who may come in, over real loopback sockets: the listening sockets bound to the addresses
// given and no other, every password mode against every method and kind of credentials, the
// waits after a failure, and wyr_host with a password file that changes while it runs, whose
// log and output never show a password, hash or credential.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/module_state.h"
#include "api/wyr_access.h"
#include "http/password_file.h"
#include "tests/support/passwords.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;

const std::string kBoundary = "----WyrAccessBoundary7Qz";

std::string Upload(const std::string& name, const std::string& authorization) {
  const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                           "\"\r\n\r\n" + std::string(3000, 'u') + "\r\n--" + kBoundary + "--\r\n";
  return "POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + authorization + "\r\n" + body;
}

std::string AuthorizationLine(const std::string& value) { return value.empty() ? "" : "Authorization: " + value + "\r\n"; }

// The server's answer to `request` sent from the loopback address `source`.
Response Ask(TestServer& server, const std::string& source, const std::string& request) {
  std::string raw;
  server.RunClient([&] {
    const int fd = ConnectFrom(source, server.port());
    if (fd < 0) return;
    SendAll(fd, request);
    raw = ReadToEnd(fd);
    close(fd);
  });
  return ParseResponse(raw);
}

// The addresses and the gate are the module's for the rest of the process: put back after
// each test.
class AccessTest : public ::testing::Test {
 protected:
  ~AccessTest() override {
    wyr_set_listen_addresses(nullptr, 0, nullptr);
    wyr_set_auth(WYR_AUTH_OFF, nullptr, nullptr, nullptr);
  }
  static bool Listen(const std::vector<const char*>& addresses) {
    return wyr_set_listen_addresses(addresses.data(), static_cast<int32_t>(addresses.size()), nullptr);
  }
  static std::vector<std::string> Bound() {
    std::vector<std::string> bound;
    char text[64];
    for (int32_t i = 0; wyr_get_listen_address(i, text, sizeof text); ++i) bound.emplace_back(text);
    return bound;
  }
  // Whether `address` takes a connection on `port`, and else the errno.
  static int Refusal(const std::string& address, int port) {
    const int fd = ConnectToAddress(address, port);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  }

  TempDir dir;
};

TEST_F(AccessTest, ListensOnTheAddressesGivenAndNoOther) {
  // What localhost stands for here (127.0.0.1, and ::1 where the system names it so).
  const std::vector<std::string> localhost = AddressesOf("localhost");
  ASSERT_FALSE(localhost.empty());
  struct Case {
    std::vector<const char*> given;
    std::vector<std::string> bound;
    std::vector<std::string> refused;
  };
  std::vector<Case> cases = {
      {{"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2", "::1"}},
      {{"::1"}, {"::1"}, {"127.0.0.1"}},
      {{"[::1]", "127.0.0.2"}, {"::1", "127.0.0.2"}, {"127.0.0.1"}},
      {{"localhost"}, localhost, {"127.0.0.2"}},
      // Named twice, or covered by every address of its family: listened on once.
      {{"127.0.0.1", "localhost", "127.0.0.1"}, localhost, {"127.0.0.2"}},
      {{"0.0.0.0", "127.0.0.1"}, {"0.0.0.0"}, {"::1"}},
  };
  const std::string share = dir.MakeFolder("share");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.front());
    ASSERT_TRUE(Listen(c.given));
    TestServer server(share);
    EXPECT_EQ(Bound(), c.bound);
    for (const std::string& address : c.bound) {
      const std::string reach = address == "0.0.0.0" ? "127.0.0.3" : address;
      EXPECT_EQ(Refusal(reach, server.port()), 0) << reach;
    }
    for (const std::string& address : c.refused) EXPECT_EQ(Refusal(address, server.port()), ECONNREFUSED) << address;
    // A connection on a bound address is served.
    std::string answer;
    server.RunClient([&] {
      const int fd = ConnectToAddress(c.bound.back() == "0.0.0.0" ? "127.0.0.1" : c.bound.back(), server.port());
      if (fd < 0) return;
      SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
      answer = ReadToEnd(fd);
      close(fd);
    });
    EXPECT_EQ(ParseResponse(answer).status_line, "HTTP/1.0 200 OK");
  }
  // Back to every address: one socket for both families.
  ASSERT_TRUE(Listen({}));
  TestServer server(share);
  EXPECT_EQ(Refusal("127.0.0.2", server.port()), 0);
  EXPECT_EQ(Refusal("::1", server.port()), 0);
}

TEST_F(AccessTest, AnAddressThatCannotBeListenedOnStartsNothing) {
  int32_t failed = -1;
  const char* unknown[] = {"127.0.0.1", "no-such-host.invalid"};
  EXPECT_FALSE(wyr_set_listen_addresses(unknown, 2, &failed));
  EXPECT_EQ(failed, 1);
  const char* empty[] = {""};
  EXPECT_FALSE(wyr_set_listen_addresses(empty, 1, &failed));
  EXPECT_EQ(failed, 0);

  // Not an address of this machine, or one whose port another socket holds.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof at;
  getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length);
  const int port = ntohs(at.sin_port);
  struct Case {
    std::vector<const char*> given;
    WYR_ERR result;
  } cases[] = {
      {{"127.0.0.1", "192.0.2.1"}, WYR_ERR_LISTEN},
      {{"127.0.0.1", "127.0.0.2"}, WYR_ERR_PORT_IN_USE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.back());
    ASSERT_TRUE(Listen(c.given));
    wyr_server_params params{};
    params.port = port;
    snprintf(params.shared_folder, sizeof params.shared_folder, "%s", dir.path().c_str());
    EXPECT_EQ(wyr_start_server(&params), c.result);
    EXPECT_EQ(g_running, 0);
    // The address that did bind was given up again.
    EXPECT_EQ(Refusal("127.0.0.1", port), ECONNREFUSED);
    EXPECT_TRUE(Bound().empty());
  }
  close(taken);
}

// Every mode against GET, HEAD and POST with no, wrong and right credentials and users with
// one right only, each case from an address of its own (a failure makes its client wait).
TEST_F(AccessTest, EveryModeMethodAndCredential) {
  if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
  const std::string users = dir.Write("users", kPasswordFile);
  const std::string share = dir.MakeFolder("share");
  const std::string in = dir.MakeFolder("share/in");
  dir.Write("share/a.txt", "hello\n");
  TestServer server(share);
  server.EnableUpload(in);

  struct Credential {
    const char* label;
    std::string value;
  };
  const Credential credentials[] = {
      {"none", ""},
      {"wrong password", Basic("ann", "open sesam")},
      {"unknown user", Basic("anna", kAnnPassword)},
      {"not Basic", "Digest username=\"ann\""},
      {"both rights", Basic("ann", kAnnPassword)},
      {"read only", Basic("rob", kRobPassword)},
      {"upload only", Basic("ula", kUlaPassword)},
  };
  // Status by mode, method and credential, in the order above.
  struct Row {
    WYR_AUTH_MODE mode;
    const char* method;
    std::vector<int> status;
  } rows[] = {
      {WYR_AUTH_EVERYTHING, "GET", {401, 401, 401, 401, 200, 200, 403}},
      {WYR_AUTH_EVERYTHING, "HEAD", {401, 401, 401, 401, 200, 200, 403}},
      {WYR_AUTH_EVERYTHING, "POST", {401, 401, 401, 401, 200, 403, 200}},
      {WYR_AUTH_UPLOADS, "GET", {200, 200, 200, 200, 200, 200, 200}},
      {WYR_AUTH_UPLOADS, "HEAD", {200, 200, 200, 200, 200, 200, 200}},
      {WYR_AUTH_UPLOADS, "POST", {401, 401, 401, 401, 200, 403, 200}},
  };
  int client = 0;
  for (const Row& row : rows) {
    ASSERT_EQ(wyr_set_auth(row.mode, users.c_str(), "the share", nullptr), WYR_AUTH_OK);
    for (size_t i = 0; i < std::size(credentials); ++i) {
      const Credential& credential = credentials[i];
      const std::string name = "case" + std::to_string(client) + ".txt";
      SCOPED_TRACE(std::string(row.mode == WYR_AUTH_UPLOADS ? "uploads only, " : "everything, ") + row.method +
                   ", " + credential.label);
      const bool post = std::string(row.method) == "POST";
      const std::string request = post ? Upload(name, AuthorizationLine(credential.value))
                                       : std::string(row.method) + " /a.txt HTTP/1.0\r\n" +
                                             AuthorizationLine(credential.value) + "\r\n";
      const Response r = Ask(server, LoopbackAddress(client++), request);
      const int status = row.status[i];
      EXPECT_EQ(r.status_line.substr(0, 12), "HTTP/1.0 " + std::to_string(status)) << r.raw;
      EXPECT_EQ(r.Header("WWW-Authenticate"), status == 401 ? "Basic realm=\"the share\", charset=\"UTF-8\"" : "");
      if (status != 200) {
        EXPECT_EQ(r.body, "");
      } else if (!post) {
        EXPECT_EQ(r.body, std::string(row.method) == "GET" ? "hello\n" : "");
      }
      if (post) {
        EXPECT_EQ(FileExists(in + "/" + name), status == 200);
      }
    }
  }
  // Nothing refused left a file, even for a moment.
  EXPECT_EQ(ListFolder(in).size(), 4u);
}

// A browser asks without credentials, then with its user's password on the same connection
// when the challenge kept it.
TEST_F(AccessTest, TheChallengeKeepsAConnectionItsClientAskedToKeep) {
  if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
  const std::string users = dir.Write("users", kPasswordFile);
  ASSERT_EQ(wyr_set_auth(WYR_AUTH_EVERYTHING, users.c_str(), nullptr, nullptr), WYR_AUTH_OK);
  dir.Write("share/a.txt", "hello\n");
  TestServer server(dir.path() + "/share");
  server.RunClient([&] {
    const int fd = ConnectTo(server.port());
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string rest;
    ASSERT_TRUE(SendAll(fd, "GET /a.txt HTTP/1.1\r\n\r\n"));
    const Response challenge = ParseResponse(ReadAnswer(fd, rest));
    EXPECT_EQ(challenge.status_line, "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(challenge.Header("Content-length"), "0");
    EXPECT_EQ(challenge.Header("Connection"), "keep-alive");
    ASSERT_TRUE(SendAll(fd, "GET /a.txt HTTP/1.1\r\n" + AuthorizationLine(Basic("ann", kAnnPassword)) + "\r\n"));
    EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "hello\n");
    close(fd);
  });
}

TEST_F(AccessTest, AFailedAttemptSlowsThatClientsNextOnes) {
  if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
  const std::string users = dir.Write("users", kPasswordFile);
  ASSERT_EQ(wyr_set_auth(WYR_AUTH_EVERYTHING, users.c_str(), nullptr, nullptr), WYR_AUTH_OK);
  dir.Write("share/a.txt", "hello\n");
  TestServer server(dir.path() + "/share");
  const auto get = [&](const std::string& source, const std::string& authorization) {
    return Ask(server, source, "GET /a.txt HTTP/1.0\r\n" + AuthorizationLine(authorization) + "\r\n").status_line;
  };
  const std::string right = Basic("ann", kAnnPassword);
  const auto failed = std::chrono::steady_clock::now();
  EXPECT_EQ(get("127.0.0.2", Basic("ann", "guess")), "HTTP/1.0 401 Unauthorized");
  // At once, the right password from that client is refused too; another client gets in.
  EXPECT_EQ(get("127.0.0.2", right), "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(get("127.0.0.3", Basic("rob", kRobPassword)), "HTTP/1.0 200 OK");
  // The server answered at once all the while: the wait is the client's, not the loop's.
  EXPECT_LT(std::chrono::steady_clock::now() - failed, std::chrono::milliseconds(900));
  std::this_thread::sleep_until(failed + std::chrono::milliseconds(1100));
  EXPECT_EQ(get("127.0.0.2", right), "HTTP/1.0 200 OK");
}

// wyr_host with --auth: the file changed while it runs takes effect, and neither the access
// log nor anything else it prints holds a password, a hash or a credential.
TEST_F(AccessTest, TheHostReadsAChangedPasswordFileAndLogsNoSecret) {
  if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
  const std::string users = dir.Write("users", kPasswordFile);
  dir.Write("share/a.txt", "hello\n");
  const std::string out_path = dir.path() + "/out.log";
  const std::string err_path = dir.path() + "/err.log";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  HostProcess::Options options;
  options.folder = dir.path() + "/share";
  options.arguments = {"--auth", users};
  options.output = out;
  options.errors = err;
  HostProcess host(options);
  close(out);
  close(err);
  ASSERT_TRUE(host.WaitUntilListening());
  const auto get = [&](const std::string& source, const std::string& authorization) {
    const int fd = ConnectFrom(source, host.port());
    if (fd < 0) return std::string("no connection");
    SendAll(fd, "GET /a.txt HTTP/1.0\r\n" + AuthorizationLine(authorization) + "\r\n");
    const std::string status = ParseResponse(ReadToEnd(fd)).status_line;
    close(fd);
    return status;
  };
  const std::string old_password = Basic("ann", kAnnPassword);
  const std::string new_password = Basic("ann", kAnnNewPassword);
  EXPECT_EQ(get("127.0.0.2", old_password), "HTTP/1.0 200 OK");
  EXPECT_EQ(get("127.0.0.3", Basic("ann", "a guess")), "HTTP/1.0 401 Unauthorized");

  // Replaced as an editor does, under a new name moved over the old one.
  dir.Write("users.new", std::string(kAnnNewLine));
  ASSERT_EQ(rename((users + ".new").c_str(), users.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return get("127.0.0.4", new_password) == "HTTP/1.0 200 OK"; }, 5000));
  EXPECT_EQ(get("127.0.0.5", old_password), "HTTP/1.0 401 Unauthorized");
  // Written over in place.
  dir.Write("users", kPasswordFile);
  EXPECT_TRUE(WaitFor([&] { return get("127.0.0.6", old_password) == "HTTP/1.0 200 OK"; }, 5000));
  // A client may put the user and password in an absolute target; the log leaves them out.
  if (const int fd = ConnectFrom("127.0.0.7", host.port()); fd >= 0) {
    SendAll(fd, std::string("GET http://ann:") + kAnnPassword + "@127.0.0.1/a.txt HTTP/1.0\r\n\r\n");
    ReadToEnd(fd);
    close(fd);
  }
  EXPECT_EQ(host.Stop(SIGTERM) & 0xFFFF, 0);

  const std::string printed = ReadFile(out_path) + ReadFile(err_path);
  EXPECT_NE(printed.find("\"GET http://127.0.0.1/a.txt HTTP/1.0\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"GET /a.txt HTTP/1.0\" 401 -"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  all requests need the password of a user of " + users + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("warning: passwords cross the network readable"), std::string::npos) << printed;
  const std::string file = kPasswordFile;
  std::vector<std::string> secrets = {kAnnPassword, kAnnNewPassword, "a guess", old_password.substr(6),
                                      new_password.substr(6), "Authorization", "$6$"};
  for (const std::string& secret : secrets) EXPECT_EQ(printed.find(secret), std::string::npos) << secret << "\n" << printed;
}

}  // namespace
