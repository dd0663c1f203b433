// The server under faults and load, over real loopback sockets: descriptors used up, peers
// that reset mid-download, a thousand clients that never finish their head, many downloads
// and uploads at once, and a battery of requests that try to reach outside the shared folder.
// (A full disk during an upload and peers resetting mid-upload are in upload_test.cpp.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/async_socket.h"
#include "response/resource_strings.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;
using namespace std::chrono_literals;

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

// A browser's form post of one file.
std::string UploadRequest(const std::string& name, const std::string& content) {
  const std::string boundary = "----WyrFaultBoundary7MA4YWxkTrZu0gW";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kUploadDone = std::string(ResourceView(STR_PAGE_OPEN)) + std::string(ResourceView(STR_UPLOAD_DONE)) +
                                std::string(ResourceView(STR_PAGE_HEADING_END)) + "\r\n";

// Connect, send, read to the end; "" when the connection failed.
std::string Fetch(int port, const std::string& request) {
  int fd = ConnectTo(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string raw = ReadToEnd(fd);
  close(fd);
  return raw;
}

// ---- Descriptors used up, in a host process of its own

TEST(Descriptors, UsedUpTheServerWaitsWithoutSpinningAndAnswersEveryConnectionLater) {
  constexpr rlim_t kLimit = 40;
  constexpr int kClients = 90;  // more than the host can hold at once
  TempDir dir;
  const std::string content = RandomBytes(10 * 1024, 21);
  dir.Write("share/f.bin", content);
  HostProcess host({.folder = dir.path() + "/share", .max_descriptors = kLimit});
  const int port = host.port();
  ASSERT_GT(host.pid(), 0);
  std::string first;
  for (int tries = 0; tries < 200 && first.empty(); ++tries) {
    first = Fetch(port, Get("/f.bin"));
    if (first.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(ParseResponse(first).body, content) << "the host did not start";

  // Clients that stop before the end of their head take every descriptor the host has; the
  // rest wait in the listen queue.
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0) << "client " << i;
    ASSERT_TRUE(SendAll(fd, "GET /f.bin HTTP/1.0\r\n"));
    clients.push_back(fd);
  }
  // The host takes connections until its descriptors run short; then the count stays put.
  int held = 0;
  for (int tries = 0, still = 0; tries < 300 && still < 20; ++tries) {
    std::this_thread::sleep_for(10ms);
    int now = OpenDescriptorsOf(host.pid());
    still = now == held ? still + 1 : 0;
    held = now;
  }
  ASSERT_LE(held, static_cast<int>(kLimit));
  ASSERT_GE(held, static_cast<int>(kLimit) - kDescriptorReserve - 1) << "the host stopped taking clients early";

  // Out of descriptors, with connections still queued: the host waits instead of retrying
  // accept in a loop. A spinning loop would burn a whole second of CPU time here.
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long before = CpuTicks(host.pid());
  std::this_thread::sleep_for(1s);
  const long used = CpuTicks(host.pid()) - before;
  EXPECT_LT(used, ticks_per_second / 4) << used << " ticks of CPU time in one second of waiting";

  // Every client finishes its head. The connections the host holds are answered, which frees
  // descriptors for the queued ones, and so on until each client has its answer.
  for (int fd : clients) ASSERT_TRUE(SendAll(fd, "\r\n"));
  for (size_t i = 0; i < clients.size(); ++i) {
    timeval timeout{10, 0};
    setsockopt(clients[i], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Response r = ParseResponse(ReadToEnd(clients[i]));
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << "client " << i;
    EXPECT_TRUE(r.body == content) << "client " << i << " got " << r.body.size() << " bytes";
    close(clients[i]);
  }
  EXPECT_EQ(ParseResponse(Fetch(port, Get("/f.bin"))).body, content);
}

// Clients that end in every way a peer can, at every moment of the exchange: the host frees
// each connection, keeps no descriptor and has nothing left to spin on.
TEST(PeersEnding, EveryWayAtEveryMomentFreesTheConnection) {
  constexpr int kClients = 20;  // per case, so that one descriptor kept per client shows
  TempDir dir;
  const std::string large = RandomBytes(24 * 1024 * 1024, 26);
  dir.Write("share/large.bin", large);
  dir.Write("share/a.txt", "hello\n");
  const std::string in = dir.MakeFolder("share/in");
  HostProcess host({.folder = dir.path() + "/share", .upload_dir = in});
  ASSERT_TRUE(host.WaitUntilListening());
  const int baseline = OpenDescriptorsOf(host.pid());

  const std::string upload_content = RandomBytes(200 * 1024, 27);
  enum Moment { kBeforeSending, kInTheHead, kInTheBody, kInTheDownload };
  enum Way { kClose, kShutDown, kReset };
  struct Case {
    const char* label;
    Moment moment;
    Way way;
  } cases[] = {
      {"closes before sending", kBeforeSending, kClose},
      {"shuts down before sending", kBeforeSending, kShutDown},
      {"resets before sending", kBeforeSending, kReset},
      {"closes in the head", kInTheHead, kClose},
      {"shuts down in the head", kInTheHead, kShutDown},
      {"resets in the head", kInTheHead, kReset},
      {"closes in the body", kInTheBody, kClose},
      {"shuts down in the body", kInTheBody, kShutDown},
      {"resets in the body", kInTheBody, kReset},
      {"closes in the download", kInTheDownload, kClose},
      {"shuts down in the download", kInTheDownload, kShutDown},
      {"resets in the download", kInTheDownload, kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<int> clients;
    // Before sending: the clients end while the host is stopped, so its first read of each
    // connection already meets the end.
    if (c.moment == kBeforeSending) kill(host.pid(), SIGSTOP);
    for (int i = 0; i < kClients; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small_buffer = 16 * 1024;  // a download stays in progress while the client waits
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(host.port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      clients.push_back(fd);
      const std::string sent = c.moment == kInTheHead       ? "GET /a.txt HTTP/1.0\r\nHost: x"
                               : c.moment == kInTheBody     ? UploadRequest("up" + std::to_string(i), upload_content).substr(0, 5000)
                               : c.moment == kInTheDownload ? Get("/large.bin")
                                                            : "";
      ASSERT_TRUE(SendAll(fd, sent));
    }
    // The host holds every connection, and in the body and the download a file for each.
    const int files = c.moment == kInTheBody || c.moment == kInTheDownload ? kClients : 0;
    if (c.moment != kBeforeSending) {
      ASSERT_TRUE(WaitFor([&] { return OpenDescriptorsOf(host.pid()) == baseline + kClients + files; }, 10000))
          << OpenDescriptorsOf(host.pid()) << " descriptors, " << baseline << " before";
    }
    for (int fd : clients) {
      if (c.way == kShutDown) {
        shutdown(fd, SHUT_WR);
      } else if (c.way == kReset) {
        CloseWithReset(fd);
      } else {
        close(fd);
      }
    }
    if (c.moment == kBeforeSending) kill(host.pid(), SIGCONT);
    if (c.way == kShutDown && c.moment == kInTheDownload) {
      // Only sending was shut down: the download goes on to its end.
      for (int fd : clients) {
        timeval timeout{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Response r = ParseResponse(ReadToEnd(fd));
        EXPECT_TRUE(r.body == large) << r.body.size() << " bytes of the download";
      }
    }
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptorsOf(host.pid()) == baseline; }, 10000))
        << OpenDescriptorsOf(host.pid()) << " descriptors, " << baseline << " before";
    if (c.way == kShutDown) {
      for (int fd : clients) close(fd);
    }
    EXPECT_TRUE(ListFolder(in).empty()) << "an abandoned upload left a file";
  }
  // Nothing is left to spin on: a level-triggered hang-up nobody acts on would burn a whole
  // second of CPU time here.
  const long before = CpuTicks(host.pid());
  std::this_thread::sleep_for(1s);
  const long used = CpuTicks(host.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << used << " ticks of CPU time in one idle second";
  EXPECT_EQ(ParseResponse(Fetch(host.port(), Get("/a.txt"))).body, "hello\n");
}

// ---- In this process

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : share(dir.MakeFolder("share")), server(share) {}

  TempDir dir;
  std::string share;
  TestServer server;
};

TEST_F(FaultTest, PeerResettingMidDownloadLeavesNoDescriptorBehind) {
  // Large enough that the server is still sending when the peer goes.
  const std::string large = RandomBytes(24 * 1024 * 1024, 22);
  dir.Write("share/large.bin", large);
  dir.Write("share/small.txt", "small\n");
  struct Case {
    const char* label;
    size_t read_first;  // bytes the client reads before its reset
  } cases[] = {{"reset before reading", 0}, {"reset after the head and some body", 256 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int baseline = CountOpenDescriptors();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small_buffer = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(SendAll(fd, Get("/large.bin")));
    std::string got;
    server.RunClient([&] {
      char chunk[16384];
      while (got.size() < c.read_first) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
      }
    });
    // The server is sending (the file is open) when the reset comes.
    EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() >= baseline + 2; }, 5000));
    CloseWithReset(fd);
    EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline; }, 5000))
        << CountOpenDescriptors() << " descriptors open, " << baseline << " before";
    if (!got.empty()) {
      Response r = ParseResponse(got);
      EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
      EXPECT_TRUE(large.compare(0, r.body.size(), r.body) == 0) << "the bytes before the reset are the file's";
    }
    EXPECT_EQ(ParseResponse(server.Exchange(Get("/small.txt"))).body, "small\n");
  }
}

TEST_F(FaultTest, ThousandIdleConnectionsDoNotKeepOthersFromExactAnswers) {
  constexpr int kIdle = 1000;
  // Each idle client costs a descriptor on both ends, all in this process.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " is too low";
  const std::string file = RandomBytes(300 * 1024, 23);
  dir.Write("share/file.bin", file);
  dir.Write("share/a.txt", "hello\n");
  const int baseline = CountOpenDescriptors();

  std::vector<int> idle;
  server.RunClient([&] {
    for (int i = 0; i < kIdle; ++i) {
      int fd = ConnectTo(server.port());
      if (fd < 0) break;
      // A head begun and never finished, in a few shapes.
      SendAll(fd, i % 3 == 0 ? "GET /a.txt HTTP/1.0\r\nHost: x" : i % 3 == 1 ? "G" : "GET /file.bin HTTP/1.0\r\n");
      idle.push_back(fd);
    }
  });
  ASSERT_EQ(static_cast<int>(idle.size()), kIdle);
  EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() >= baseline + 2 * kIdle; }, 10000))
      << "the server holds " << CountOpenDescriptors() - baseline - kIdle << " of the idle connections";

  constexpr int kActive = 16;
  std::vector<std::string> bodies(kActive);
  server.RunClient([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kActive; ++i) {
      threads.emplace_back([&, i] { bodies[static_cast<size_t>(i)] = ParseResponse(Fetch(server.port(), Get(i % 2 ? "/a.txt" : "/file.bin"))).body; });
    }
    for (auto& t : threads) t.join();
  });
  for (int i = 0; i < kActive; ++i) {
    EXPECT_TRUE(bodies[static_cast<size_t>(i)] == (i % 2 ? "hello\n" : file)) << "client " << i;
  }

  for (int fd : idle) close(fd);
  EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline; }, 10000))
      << CountOpenDescriptors() << " descriptors open, " << baseline << " before";
}

TEST_F(FaultTest, ManyDownloadsAndUploadsAtOnceAreAllByteExact) {
  constexpr int kClients = 48;
  const std::string in = dir.MakeFolder("share/in");
  server.EnableUpload(in);
  const std::string large = RandomBytes(2 * 1024 * 1024 + 3, 24);
  const std::string small = RandomBytes(5000, 25);
  dir.Write("share/large.bin", large);
  dir.Write("share/small.bin", small);
  std::vector<std::string> uploads(kClients);
  for (int i = 0; i < kClients; ++i) {
    // Sizes around the receive size, one delimiter-like line inside, and a few large ones.
    std::string content = RandomBytes(static_cast<size_t>(i % 8 == 0 ? 400 * 1024 + i : 700 + 531 * i), 100 + i);
    content.insert(content.size() / 2, "\r\n--not-the-boundary\r\n");
    uploads[static_cast<size_t>(i)] = content;
  }
  std::vector<std::string> replies(kClients);
  server.RunClient([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        std::string request = i % 3 == 0   ? Get("/large.bin")
                              : i % 3 == 1 ? Get("/small.bin")
                                           : UploadRequest("up" + std::to_string(i) + ".bin", uploads[static_cast<size_t>(i)]);
        replies[static_cast<size_t>(i)] = Fetch(server.port(), request);
      });
    }
    for (auto& t : threads) t.join();
  });
  std::set<std::string> stored;
  for (int i = 0; i < kClients; ++i) {
    Response r = ParseResponse(replies[static_cast<size_t>(i)]);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << "client " << i;
    if (i % 3 != 2) {
      EXPECT_TRUE(r.body == (i % 3 == 0 ? large : small)) << "client " << i << ": " << r.body.size() << " bytes";
    } else {
      const std::string name = "up" + std::to_string(i) + ".bin";
      EXPECT_EQ(r.body, kUploadDone) << "client " << i;
      EXPECT_TRUE(ReadFile(in + "/" + name) == uploads[static_cast<size_t>(i)]) << name;
      stored.insert(name);
    }
  }
  std::vector<std::string> names = ListFolder(in);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), stored) << "no temporary file is left";
}

TEST_F(FaultTest, OnlyAPostBodyIsStoredAsAnUpload) {
  // A form body sent with another method is answered "501 Not Implemented"; it must not
  // write a file either.
  const std::string in = dir.MakeFolder("share/in");
  server.EnableUpload(in);
  const std::string post = UploadRequest("sent.txt", "content\n");
  struct Case {
    std::string method;
    std::string status;
  } cases[] = {{"PUT", "HTTP/1.0 501 Not Implemented"},
               {"GET", "HTTP/1.0 501 Not Implemented"},
               {"X", "HTTP/1.0 501 Not Implemented"},  // a request line without a method
               {"post", "HTTP/1.0 200 OK"}};
  for (const Case& c : cases) {
    std::string request = c.method == "X" ? "X" + post.substr(post.find("\r\n")) : c.method + post.substr(4);
    Response r = server.Get(request);
    EXPECT_EQ(r.status_line, c.status) << c.method;
    EXPECT_EQ(FileExists(in + "/sent.txt"), c.status == "HTTP/1.0 200 OK") << c.method;
    EXPECT_EQ(ListFolder(in).size(), c.status == "HTTP/1.0 200 OK" ? 1u : 0u) << c.method;
  }
}

// ---- Requests that try to leave the shared folder. serving_test.cpp covers the plain
// forms; these are the encoded, doubled, mixed and oversized ones. A secret file and a
// sibling folder lie beside the shared folder, and an inotify watch on them sees any open.
TEST_F(FaultTest, TraversalBatteryNeverReadsOutsideTheSharedFolder) {
  dir.Write("share/a.txt", "hello\n");
  dir.Write("share/docs/b.txt", "docs b\n");
  dir.Write("share/.git/config", "[core]");
  const std::string secret = "WYR-OUTSIDE-SECRET-9c1e";
  const std::string secret_file = dir.Write("secret.txt", secret);
  const std::string sibling = dir.Write("shareX/a.txt", secret);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& path : {secret_file, sibling, dir.path() + "/shareX"}) {
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
  }

  const std::string bad = "HTTP/1.0 400 Bad Request";
  const std::string missing = "HTTP/1.0 404 Not Found";
  const std::string forbidden = "HTTP/1.0 403 Forbidden";
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "../";
  std::string long_path;
  for (int i = 0; i < 2100; ++i) long_path += "d/";
  std::string many_dots;
  for (int i = 0; i < 1500; ++i) many_dots += "/..";
  struct Case {
    std::string target;
    std::string status;
  } cases[] = {
      // Encoded dots and slashes, in every mixture of cases.
      {"/%2e%2e/secret.txt", bad},
      {"/%2E%2e%2Fsecret.txt", bad},
      {"/.%2e/secret.txt", bad},
      {"/%2e./secret.txt", bad},
      {"/docs/%2e%2e/%2e%2e/secret.txt", bad},
      {"/..%2f..%2f..%2f..%2fetc%2fpasswd", bad},
      {"/%2e%2e%5csecret.txt", bad},
      {"/docs%5c..%5c..%5csecret.txt", bad},
      {"/%2e%2e%2fshareX%2fa.txt", bad},
      // Decoded once only: a doubled encoding stays a literal name inside the folder.
      {"/%252e%252e%252fsecret.txt", missing},
      {"/%252e%252e/secret.txt", missing},
      {"/%%2e%%2e/secret.txt", missing},  // "%%" is one "%": the name "%2e%2e"
      // Overlong UTF-8 and other look-alikes are bytes of a name, never a separator.
      {"/%c0%ae%c0%ae/secret.txt", missing},
      {"/%c0%af..%c0%afsecret.txt", missing},
      {"/..%u2216secret.txt", missing},
      // Backslashes and absolute forms.
      {"\\..\\secret.txt", bad},
      {"/docs\\..\\..\\secret.txt", bad},
      {"http://localhost/../secret.txt", bad},
      {"//../secret.txt", bad},
      {"/./../secret.txt", bad},
      {"/" + deep + "etc/passwd", bad},
      {many_dots + "/secret.txt", bad},
      // NUL, raw or encoded, anywhere.
      {"/a.txt%00", bad},
      {"/%00/../secret.txt", bad},
      {std::string("/a.txt\0/../../secret.txt", 24), bad},
      // Hidden entries stay hidden through every spelling.
      {"/docs/..%2f.git%2fconfig", forbidden},
      {"/.git\\config", forbidden},
      {"/docs/../.git/../.git/config", forbidden},
      // The image prefix is no way out either.
      {"/WyrSvrAdmin/../../secret.txt", bad},
      {"/WyrSvrAdmin/%2e%2e/%2e%2e/%2e%2e/secret.txt", bad},
      {"/docs/WyrSvrAdmin/../../../secret.txt", bad},
      // Long paths.
      {"/" + std::string(5000, 'a') + "/../../secret.txt", bad},
      {"/" + long_path + "secret.txt", bad},  // resolves past the longest path
      // And what must still work through the same rules.
      {"/docs/%2e%2e/a.txt", "HTTP/1.0 200 OK"},
      {"/docs%2fb.txt", "HTTP/1.0 200 OK"},
      {"/docs%5cb.txt", "HTTP/1.0 200 OK"},
  };
  for (const Case& c : cases) {
    Response r = server.Get("GET " + c.target + " HTTP/1.0\r\n\r\n");
    const std::string label = c.target.substr(0, 70);
    EXPECT_EQ(r.status_line, c.status) << label;
    EXPECT_EQ(r.raw.find(secret), std::string::npos) << label;
    if (c.status == "HTTP/1.0 200 OK") {
      EXPECT_FALSE(r.body.empty()) << label;
    }
  }
  char events[4096];
  ssize_t n = read(watch, events, sizeof events);
  EXPECT_LE(n, 0) << "a file beside the shared folder was opened";
  close(watch);
}

}  // namespace
