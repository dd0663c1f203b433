// What one client may hold of the server, over real loopback sockets: the time limits of the
// head, the body and the answer (shortened here), TCP keepalive, the limit of answers in
// progress per address, and stalled connections giving way to a new client when descriptors
// run out, in this process and in wyr_host with its options.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/module_state.h"
#include "api/wyr_limits.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;
using namespace std::chrono_literals;

const std::string kBoundary = "----WyrLimitsBoundary3xQ9";

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

std::string UploadBody(const std::string& name, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

std::string UploadHead(size_t body_length) {
  return "POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

std::string Upload(const std::string& name, const std::string& content) {
  const std::string body = UploadBody(name, content);
  return UploadHead(body.size()) + body;
}

// The page of an upload stored as `name`.
std::string UploadDone(const std::string& name) { return UploadPage(true, {"Stored as " + name}); }

// Whether the peer of `fd` has ended the stream (end or reset); what came before is added to
// `got`. Does not wait.
bool Ended(int fd, std::string* got = nullptr) {
  char chunk[65536];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (got != nullptr) got->append(chunk, static_cast<size_t>(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

// Each limit set here is the module's for the rest of the process: put back afterwards.
void SetTimeLimits(int64_t ms) {
  for (WYR_LIMIT limit : {WYR_LIMIT_HEAD_MS, WYR_LIMIT_BODY_MS, WYR_LIMIT_SEND_MS}) ASSERT_TRUE(wyr_set_limit(limit, ms));
}

class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() : share(dir.MakeFolder("share")), in(dir.MakeFolder("share/in")), server(share) {
    server.EnableUpload(in);
    dir.Write("share/a.txt", "hello\n");
  }
  ~LimitsTest() override {
    SetTimeLimits(kHeadTimeLimitMs);
    wyr_set_limit(WYR_LIMIT_ANSWERS_PER_ADDRESS, kAnswersPerAddress);
  }

  TempDir dir;
  std::string share;
  std::string in;
  TestServer server;
};

// A client that goes silent in its head, in its upload's body or while its download is sent
// is closed once the limit has passed: its descriptors and the upload's file go, and the name
// it was uploading is free again at once.
TEST_F(LimitsTest, SilentClientIsClosedAfterTheLimitAndLeavesNothing) {
  const std::string large = RandomBytes(16 * 1024 * 1024, 41);
  dir.Write("share/large.bin", large);
  const std::string upload = Upload("held.bin", RandomBytes(300 * 1024, 42));
  struct Case {
    const char* label;
    std::string sent;
    int files;  // the server holds this many files for it meanwhile
  } cases[] = {
      {"silent from the start", "", 0},
      {"silent in the head", "GET /a.txt HTTP/1.0\r\nHost: x", 0},
      {"silent in an upload's body", upload.substr(0, upload.size() / 2), 1},
      {"not reading its download", Get("/large.bin"), 1},
  };
  SetTimeLimits(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int baseline = CountOpenDescriptors();
    const uint64_t timed_out = g_server->timed_out;
    const int fd = ConnectTo(server.port(), 16 * 1024);
    ASSERT_TRUE(SendAll(fd, c.sent));
    EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline + 2 + c.files; }, 5000))
        << "the server did not take the client on";
    // The client does not read: that its end has gone shows in the server's descriptors.
    EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline + 1; }, 5000))
        << "still open after 5 s: " << CountOpenDescriptors() << " descriptors, " << baseline << " before";
    EXPECT_EQ(g_server->timed_out, timed_out + 1);
    EXPECT_TRUE(ListFolder(in).empty());
    std::string got;
    EXPECT_TRUE(server.PumpUntil([&] { return Ended(fd, &got); }, 5000)) << "no end of stream";
    const std::string body = ParseResponse(got).body;
    EXPECT_TRUE(large.compare(0, body.size(), body) == 0) << "what came before the end";
    close(fd);
  }
  // The name the silent upload held is free: the same upload is stored.
  EXPECT_EQ(ParseResponse(server.Exchange(upload)).body, UploadDone("held.bin"));
  EXPECT_TRUE(FileExists(in + "/held.bin"));
}

// Each byte is progress: a client that sends its head, its body, or reads its answer slowly,
// but never pauses as long as the limit, is served in full however long it takes.
TEST_F(LimitsTest, ClientThatKeepsMakingProgressIsServedInFull) {
  const std::string large = RandomBytes(8 * 1024 * 1024, 43);
  dir.Write("share/large.bin", large);
  const std::string upload = Upload("slow.bin", RandomBytes(64 * 1024, 44));
  SetTimeLimits(500);
  constexpr auto kPause = 150ms;
  constexpr int kPieces = 8;  // kPieces pauses: more than twice the limit in all

  std::string head_answer, upload_answer, download;
  server.RunClient([&] {
    const std::string head = "GET /a.txt HTTP/1.0\r\nUser-Agent: slow\r\nAccept: */*\r\n\r\n";
    int fd = ConnectTo(server.port());
    for (int i = 0; i < kPieces; ++i) {
      SendAll(fd, head.substr(head.size() * i / kPieces, head.size() * (i + 1) / kPieces - head.size() * i / kPieces));
      std::this_thread::sleep_for(kPause);
    }
    head_answer = ReadToEnd(fd);
    close(fd);

    fd = ConnectTo(server.port());
    const size_t head_end = upload.find("\r\n\r\n") + 4;
    SendAll(fd, upload.substr(0, head_end));
    const size_t body = upload.size() - head_end;
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(kPause);
      SendAll(fd, upload.substr(head_end + body * i / kPieces, body * (i + 1) / kPieces - body * i / kPieces));
    }
    upload_answer = ReadToEnd(fd);
    close(fd);

    fd = ConnectTo(server.port(), 16 * 1024);
    SendAll(fd, Get("/large.bin"));
    char chunk[64 * 1024];
    for (;;) {
      std::this_thread::sleep_for(kPause / 8);
      size_t this_pause = 0;
      ssize_t n = 0;
      // About a megabyte per pause: the download takes kPieces pauses.
      while (this_pause < large.size() / kPieces && (n = Receive(fd, chunk, sizeof chunk)) > 0) {
        download.append(chunk, static_cast<size_t>(n));
        this_pause += static_cast<size_t>(n);
      }
      if (n <= 0) break;
      std::this_thread::sleep_for(kPause);
    }
    close(fd);
  });
  EXPECT_EQ(ParseResponse(head_answer).body, "hello\n");
  EXPECT_EQ(ParseResponse(upload_answer).body, UploadDone("slow.bin"));
  EXPECT_TRUE(ParseResponse(download).body == large) << ParseResponse(download).body.size() << " bytes";
  EXPECT_EQ(g_server->timed_out, 0u);
}

// Every connection the server accepts asks the kernel to probe a peer that has gone quiet.
TEST_F(LimitsTest, AcceptedConnectionsHaveTcpKeepalive) {
  const int fd = ConnectTo(server.port());
  sockaddr_in client{};
  socklen_t length = sizeof client;
  getsockname(fd, reinterpret_cast<sockaddr*>(&client), &length);
  // The server's end is the descriptor of this process whose peer is the client.
  int accepted = -1;
  server.PumpUntil([&] {
    for (int candidate = 3; candidate < 1024 && accepted < 0; ++candidate) {
      sockaddr_in6 peer{};
      socklen_t peer_length = sizeof peer;
      if (candidate == fd || getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
      uint16_t port = peer.sin6_family == AF_INET6 ? peer.sin6_port : reinterpret_cast<sockaddr_in&>(peer).sin_port;
      if (port == client.sin_port) accepted = candidate;
    }
    return accepted >= 0;
  }, 5000);
  ASSERT_GE(accepted, 0);
  int keepalive = 0, idle = 0, interval = 0, probes = 0;
  socklen_t size = sizeof(int);
  getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size);
  getsockopt(accepted, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
  getsockopt(accepted, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size);
  getsockopt(accepted, IPPROTO_TCP, TCP_KEEPCNT, &probes, &size);
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(idle, kKeepAliveIdleS);
  EXPECT_EQ(interval, kKeepAliveIntervalS);
  EXPECT_EQ(probes, kKeepAliveProbes);
  close(fd);
}

// Answers in progress are counted per address: past the limit, one more from the same
// address is closed at once with no answer and counted, while other addresses are served,
// and so is the same address once one of its answers has ended.
TEST_F(LimitsTest, AnswersInProgressPerAddressStopAtTheLimit) {
  // A download stays in progress while its client does not read it.
  const std::string large = RandomBytes(4 * 1024 * 1024, 45);
  dir.Write("share/large.bin", large);
  // Each answer holds a descriptor on both ends and its file, all in this process.
  if (!RaiseDescriptorLimit(6 * kAnswersPerAddress + 200)) GTEST_SKIP() << "the descriptor limit is too low";
  struct Case {
    const char* label;
    std::vector<std::string> sources;  // one client from each, in turn
    int clients;
    int closed;  // of them, closed at once
  } cases[] = {
      {"257 from one address", {"127.0.0.1"}, kAnswersPerAddress + 1, 1},
      {"257 from two addresses", {"127.0.0.1", "127.0.0.2"}, kAnswersPerAddress + 1, 0},
      {"514 from two addresses", {"127.0.0.1", "127.0.0.2"}, 2 * kAnswersPerAddress + 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t closed_before = g_server->closed_over_address_limit;
    std::vector<int> clients;
    std::vector<std::string> from;
    for (int i = 0; i < c.clients; ++i) {
      from.push_back(c.sources[static_cast<size_t>(i) % c.sources.size()]);
      const int fd = ConnectFrom(from.back(), server.port(), 16 * 1024);
      ASSERT_GE(fd, 0) << from.back();
      ASSERT_TRUE(SendAll(fd, Get("/large.bin")));
      clients.push_back(fd);
      // One at a time, so that the last ones are the ones over the limit: each has the start
      // of its answer, or its end, before the next comes.
      ASSERT_TRUE(server.PumpUntil([&] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
      }, 5000)) << "client " << i << " got neither an answer nor its end";
    }
    int closed = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      std::string got;
      if (Ended(clients[i], &got) && got.empty()) {
        ++closed;
        EXPECT_GE(i, static_cast<size_t>(kAnswersPerAddress)) << "client " << i << " from " << from[i];
      } else {
        EXPECT_EQ(got.substr(0, 17), "HTTP/1.0 200 OK\r\n") << "client " << i;
      }
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(g_server->closed_over_address_limit - closed_before, static_cast<uint64_t>(c.closed));
    // One answer of the first address ends: that address is served again.
    close(clients[0]);
    server.PumpUntil([] { return false; }, 100);
    std::string again;
    server.RunClient([&] {
      int fd = ConnectFrom(from[0], server.port());
      SendAll(fd, Get("/a.txt"));
      again = ReadToEnd(fd);
      close(fd);
    });
    EXPECT_EQ(ParseResponse(again).body, "hello\n");
    for (size_t i = 1; i < clients.size(); ++i) close(clients[i]);
    EXPECT_TRUE(server.PumpUntil([&] { return g_server->clients.size() == 0; }, 10000)) << "answers left counted";
  }
}

// Connections that are still sending their head are not counted: they give way when
// descriptors run out instead.
TEST_F(LimitsTest, ClientsStillSendingTheirHeadAreNotCounted) {
  ASSERT_TRUE(wyr_set_limit(WYR_LIMIT_ANSWERS_PER_ADDRESS, 2));
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(ConnectTo(server.port()));
    SendAll(idle.back(), "GET /a.txt HTTP/1.0\r\n");
  }
  server.PumpUntil([] { return false; }, 100);
  EXPECT_EQ(ParseResponse(server.Exchange(Get("/a.txt"))).body, "hello\n");
  EXPECT_EQ(g_server->closed_over_address_limit, 0u);
  for (int fd : idle) close(fd);
}

// Out of descriptors, with no connection waiting for its head, the connections receiving a
// body or being answered give way in the order they stalled, once they have made no progress
// for a second; one that is moving is never closed for this.
TEST_F(LimitsTest, StalledConnectionsGiveWayLongestStalledFirst) {
  const std::string large = RandomBytes(16 * 1024 * 1024, 46);
  dir.Write("share/large.bin", large);
  const std::string upload = Upload("stalled.bin", RandomBytes(300 * 1024, 47));
  const int baseline = CountOpenDescriptors();
  const int uploading = ConnectTo(server.port());
  ASSERT_TRUE(SendAll(uploading, upload.substr(0, 5000)));
  ASSERT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline + 3; }, 5000));
  server.PumpUntil([] { return false; }, 300);
  const int downloading = ConnectTo(server.port(), 16 * 1024);
  ASSERT_TRUE(SendAll(downloading, Get("/large.bin")));
  ASSERT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline + 6; }, 5000));
  EXPECT_FALSE(g_server->CloseStalled()) << "closed before it had stalled a second";

  server.PumpUntil([] { return false; }, static_cast<int>(kStalledMs));
  const uint64_t before = g_server->closed_for_room;
  ASSERT_TRUE(g_server->CloseStalled());
  EXPECT_TRUE(server.PumpUntil([&] { return Ended(uploading); }, 5000)) << "the upload, stalled first, went first";
  // Not read from, so that it stays stalled: the two clients, the download's socket and file.
  EXPECT_EQ(CountOpenDescriptors(), baseline + 4);
  EXPECT_TRUE(ListFolder(in).empty()) << "the upload left a file";
  server.PumpUntil([] { return false; }, 300);
  ASSERT_TRUE(g_server->CloseStalled());
  EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline + 2; }, 5000));
  EXPECT_FALSE(g_server->CloseStalled());
  EXPECT_EQ(g_server->closed_for_room - before, 2u);
  close(uploading);
  close(downloading);
}

// ---- wyr_host, its options and its descriptors used up

std::string ReadAnswer(int fd, int seconds) {
  timeval timeout{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return ReadToEnd(fd);
}

// With descriptors used up by uploads whose clients send their head and then no body, or a
// byte of it now and then, a new client is answered within 2 s: the stalled uploads give way.
TEST(HostLimits, SlowUploadsThatFillTheDescriptorsDoNotKeepANewClientOut) {
  constexpr rlim_t kLimit = 64;
  struct Case {
    const char* label;
    bool sends_part_head;       // the body's first bytes, which open the upload's file
    int seconds_between_bytes;  // 0: nothing more
  } cases[] = {
      {"heads that announce a body and send none", false, 0},
      {"bodies sent a byte every 3 s", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.Write("share/a.txt", "hello\n");
    const std::string in = dir.MakeFolder("in");
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);  // an upload line for each cut off
    HostProcess host({.folder = dir.path() + "/share", .upload_dir = in, .max_descriptors = kLimit, .errors = quiet});
    close(quiet);
    ASSERT_TRUE(host.WaitUntilListening());
    const std::string body_start = "--" + kBoundary +
                                   "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"slow.bin\"\r\n\r\n";
    std::atomic<bool> done{false};
    std::vector<int> slow;
    // Until the host holds no more: clients from a few addresses, as a crowd would come.
    for (int i = 0; i < 200; ++i) {
      const int before = OpenDescriptorsOf(host.pid());
      const int fd = ConnectFrom(LoopbackAddress(i % 8), host.port());
      ASSERT_GE(fd, 0);
      std::string sent = UploadHead(1000000000);
      if (c.sends_part_head) sent += body_start;
      ASSERT_TRUE(SendAll(fd, sent));
      slow.push_back(fd);
      if (!WaitFor([&] { return OpenDescriptorsOf(host.pid()) > before; }, 300)) break;
    }
    ASSERT_LT(slow.size(), 200u) << "the host never ran out of descriptors";
    std::thread trickle([&] {
      while (!done && c.seconds_between_bytes > 0) {
        for (int fd : slow) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 * c.seconds_between_bytes && !done; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kStalledMs));
    const auto start = std::chrono::steady_clock::now();
    const int client = ConnectTo(host.port());
    ASSERT_TRUE(SendAll(client, Get("/a.txt")));
    const std::string answer = ReadAnswer(client, 10);
    const auto waited = std::chrono::steady_clock::now() - start;
    close(client);
    EXPECT_EQ(ParseResponse(answer).body, "hello\n");
    EXPECT_LT(waited, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    done = true;
    trickle.join();
    for (int fd : slow) close(fd);
    EXPECT_TRUE(WaitFor([&] { return FilesOpenIn(in, host.pid()) == 0; }, 5000)) << "an upload was left open";
    EXPECT_TRUE(ListFolder(in).empty());
  }
}

// --time-limit shortens the limits; an upload cut off by it leaves no file, also where the
// file system has no unnamed files and the upload is written to a hidden temporary one.
TEST(HostLimits, TimeLimitOptionClosesSilentClientsAndRemovesTheirUploads) {
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  const std::string in = dir.MakeFolder("in");
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  HostProcess host({.folder = dir.path() + "/share",
                    .upload_dir = in,
                    .environment = {SanitizerOptions(":verify_asan_link_order=0"),
                                    std::string("LD_PRELOAD=") + WYR_NO_UNNAMED_FILES},
                    .arguments = {"--time-limit", "1"},
                    .errors = quiet});
  close(quiet);
  ASSERT_TRUE(host.WaitUntilListening());
  const int baseline = OpenDescriptorsOf(host.pid());
  const std::string content = RandomBytes(200 * 1024, 48);
  const std::string upload = Upload("silent.bin", content);
  const int head = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(head, "GET /a.txt HTTP/1.0\r\n"));
  // A kept connection's wait for its next request, 5 s of its own, is shortened too.
  const int kept = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(kept, "GET /a.txt HTTP/1.1\r\n\r\n"));
  const int body = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(body, upload.substr(0, upload.size() / 2)));
  ASSERT_TRUE(WaitFor([&] { return ListFolder(in).size() == 1; }, 5000)) << "the upload did not begin";
  EXPECT_EQ(ListFolder(in)[0].rfind(".wyr-upload-", 0), 0u) << ListFolder(in)[0];

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAnswer(head, 10), "");
  EXPECT_EQ(ReadAnswer(body, 10), "");
  EXPECT_EQ(ParseResponse(ReadAnswer(kept, 10)).body, "hello\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 500ms);
  EXPECT_LT(waited, 4s);
  EXPECT_TRUE(ListFolder(in).empty()) << "the temporary file stayed";
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptorsOf(host.pid()) == baseline; }, 5000));
  close(head);
  close(kept);
  close(body);
  // The name is free again.
  const int again = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(again, upload));
  EXPECT_EQ(ParseResponse(ReadAnswer(again, 10)).body, UploadDone("silent.bin"));
  close(again);
  EXPECT_TRUE(ReadFile(in + "/silent.bin") == content);
}

// --per-address lowers the limit of answers per address; the stop line counts the
// connections closed over it.
TEST(HostLimits, PerAddressOptionAndTheStopLine) {
  TempDir dir;
  dir.Write("share/large.bin", RandomBytes(8 * 1024 * 1024, 49));
  const std::string err_path = dir.path() + "/err.log";
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  HostProcess host({.folder = dir.path() + "/share", .arguments = {"--per-address", "2"}, .errors = err});
  close(err);
  ASSERT_TRUE(host.WaitUntilListening());
  const int baseline = OpenDescriptorsOf(host.pid());
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectTo(host.port(), 16 * 1024));
    ASSERT_TRUE(SendAll(clients.back(), Get("/large.bin")));
    pollfd p{clients.back(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "client " << i;
  }
  std::string got;
  EXPECT_TRUE(Ended(clients[2], &got) && got.empty()) << "the third was answered: " << got.substr(0, 40);
  const int other = ConnectFrom("127.0.0.2", host.port(), 16 * 1024);
  ASSERT_TRUE(SendAll(other, Get("/large.bin")));
  pollfd p{other, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  got.clear();
  Ended(other, &got);
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.0 200 OK\r\n") << "another address";
  for (int fd : clients) close(fd);
  close(other);
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptorsOf(host.pid()) == baseline; }, 5000));
  const int status = host.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(ReadFile(err_path), "Server stopped (SIGTERM), 1 connection closed over the limit per address\n");
}

}  // namespace
