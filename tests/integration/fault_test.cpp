// The server under faults and load, over real loopback sockets: descriptors used up, peers
// that reset mid-download, a thousand clients that never finish their head, many downloads
// and uploads at once, and a battery of requests that try to reach outside the shared folder.
// (A full disk during an upload and peers resetting mid-upload are in upload_test.cpp.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "api/module_state.h"
#include "platform/async_socket.h"
#include "server/wyr_server.h"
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

// The page of an upload stored as `name`.
std::string UploadDone(const std::string& name) { return UploadPage(true, {"Stored as " + name}); }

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

// A client whose receive buffer is small, so that a download to it stays in progress while it
// does not read.
int ConnectSlowReader(int port) { return ConnectTo(port, 16 * 1024); }

// `count` slow readers that send `request`, each queued with its connection while the host is
// stopped: none of them is a client still waiting for its head that could give way to another.
// Stops the host and waits until it has stopped: the signal takes effect some time after kill
// returns, and a connection the host still took before that would come without its request.
void StopHost(const HostProcess& host) {
  kill(host.pid(), SIGSTOP);
  const std::string stat_path = "/proc/" + std::to_string(host.pid()) + "/stat";
  EXPECT_TRUE(WaitFor([&] {
    const std::string stat = ReadFile(stat_path);
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && stat.compare(end_of_name, 3, ") T") == 0;
  }, 10000)) << "the host did not stop";
}

std::vector<int> QueueRequests(const HostProcess& host, int count, const std::string& request) {
  std::vector<int> clients;
  StopHost(host);
  for (int i = 0; i < count; ++i) {
    int fd = ConnectSlowReader(host.port());
    if (fd < 0 || !SendAll(fd, request)) break;
    clients.push_back(fd);
  }
  kill(host.pid(), SIGCONT);
  return clients;
}

// Whether a process comes to rest (less than a quarter of a second of CPU time in one second)
// within `seconds`: one still finishing work does, a loop that spins never does. Prints the
// ticks of the last second when it does not.
bool ComesToRest(pid_t pid, int seconds = 10) {
  const long quarter = sysconf(_SC_CLK_TCK) / 4;
  long used = 0;
  for (int i = 0; i < seconds; ++i) {
    const long before = CpuTicks(pid);
    std::this_thread::sleep_for(1s);
    used = CpuTicks(pid) - before;
    if (used < quarter) return true;
  }
  printf("%ld ticks of CPU time in the last second\n", used);
  return false;
}

std::string ReadAnswer(int fd, int seconds) {
  timeval timeout{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return ReadToEnd(fd);
}

// Whether `fd` has bytes to read (or its end) within `timeout_ms`.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

TEST(Descriptors, UsedUpByAnswersThatStallTheStalledOnesGiveWayWithoutSpinning) {
  constexpr rlim_t kLimit = 40;
  constexpr int kClients = 40;  // several times what the host can hold at once
  TempDir dir;
  // Larger than what the kernel queues for a client that does not read.
  const std::string content = RandomBytes(8 * 1024 * 1024, 21);
  dir.Write("share/f.bin", content);
  dir.Write("share/a.txt", "hello\n");
  HostProcess host({.folder = dir.path() + "/share", .max_descriptors = kLimit});
  ASSERT_TRUE(host.WaitUntilListening());

  // Downloads that the clients do not read take every descriptor the host has, each with its
  // file open (none answered "503 Service Unavailable"); the rest of the clients wait in the
  // listen queue. Once a download has stalled for a second, it gives way to one of them, so
  // every client is taken in turn, and the host waits between turns instead of spinning.
  const std::vector<int> clients = QueueRequests(host, kClients, Get("/f.bin"));
  ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
  EXPECT_TRUE(ComesToRest(host.pid()));
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(Readable(clients[i], 30000)) << "client " << i << " was never taken";
  EXPECT_LE(OpenDescriptorsOf(host.pid()), static_cast<int>(kLimit));
  EXPECT_TRUE(ComesToRest(host.pid()));

  // A client that comes now is answered at once, in the place of a stalled download.
  int newcomer = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(newcomer, Get("/a.txt")));
  EXPECT_TRUE(Readable(newcomer, 2000)) << "the new client waited more than 2 s";
  EXPECT_EQ(ParseResponse(ReadAnswer(newcomer, 20)).body, "hello\n");
  close(newcomer);

  // Every client got the start of its answer; one cut off, exactly the bytes before the cut.
  size_t whole = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    Response r = ParseResponse(ReadAnswer(clients[i], 20));
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << "client " << i;
    EXPECT_TRUE(content.compare(0, r.body.size(), r.body) == 0) << "client " << i << ": not the file's bytes";
    whole += r.body == content ? 1 : 0;
    close(clients[i]);
  }
  EXPECT_GE(whole, 1u) << "the downloads the host still held when the clients read were cut off too";
  EXPECT_TRUE(ParseResponse(Fetch(host.port(), Get("/f.bin"))).body == content);
}

TEST(Descriptors, ReserveHoldsWhileConnectionsComeAndGoNearTheLimit) {
  // Many more downloads than the host can hold, each read at its own pace, so they end in
  // another order than they began and descriptors come free low and high. The kernel hands
  // out the lowest free one, so the numbers say nothing about how many are open.
  constexpr rlim_t kLimit = 40;
  constexpr int kClients = 60;
  TempDir dir;
  const std::string content = RandomBytes(4 * 1024 * 1024, 30);
  dir.Write("share/f.bin", content);
  HostProcess host({.folder = dir.path() + "/share", .max_descriptors = kLimit});
  ASSERT_TRUE(host.WaitUntilListening());
  const std::vector<int> fds = QueueRequests(host, kClients, Get("/f.bin"));
  ASSERT_EQ(fds.size(), static_cast<size_t>(kClients));
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int fd = fds[static_cast<size_t>(i)];
      timeval timeout{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string raw;
      char chunk[65536];
      for (ssize_t n; (n = Receive(fd, chunk, sizeof chunk)) > 0;) {
        raw.append(chunk, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(1000 * (i % 4)));
      }
      close(fd);
      answers[static_cast<size_t>(i)] = raw;
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    Response r = ParseResponse(answers[static_cast<size_t>(i)]);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << "client " << i;
    EXPECT_TRUE(r.body == content) << "client " << i << " got " << r.body.size() << " bytes";
  }
}

TEST(Descriptors, MoreSilentClientsThanDescriptorsStillLetANewClientIn) {
  constexpr rlim_t kLimit = 64;
  constexpr int kSilent = 300;  // several times what the host can hold, most of them queued
  TempDir dir;
  const std::string content = RandomBytes(24 * 1024 * 1024, 28);
  dir.Write("share/f.bin", content);
  dir.Write("share/a.txt", "hello\n");
  const std::string in = dir.MakeFolder("in");
  HostProcess host({.folder = dir.path() + "/share", .upload_dir = in, .max_descriptors = kLimit});
  ASSERT_TRUE(host.WaitUntilListening());
  const int baseline = OpenDescriptorsOf(host.pid());

  // A download the client does not read yet and an upload halfway through its body: both are
  // past their heads, so neither may be closed to make room.
  int downloading = ConnectSlowReader(host.port());
  ASSERT_TRUE(SendAll(downloading, Get("/f.bin")));
  const std::string upload = UploadRequest("kept.bin", RandomBytes(100 * 1024, 29));
  int uploading = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(uploading, upload.substr(0, 3000)));
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptorsOf(host.pid()) == baseline + 4; }, 10000))
      << OpenDescriptorsOf(host.pid()) << " descriptors, " << baseline << " before";

  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = ConnectTo(host.port());
    ASSERT_GE(fd, 0) << "silent client " << i;
    silent.push_back(fd);
  }
  // Behind all of them, a client with a request.
  int client = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(client, Get("/a.txt")));
  EXPECT_EQ(ParseResponse(ReadAnswer(client, 30)).body, "hello\n");
  close(client);

  // The clients closed to make room are the ones that waited longest.
  std::vector<bool> gone(kSilent, false);
  auto count_gone = [&] {
    for (size_t i = 0; i < gone.size(); ++i) {
      char byte;
      if (!gone[i]) gone[i] = recv(silent[i], &byte, 1, MSG_DONTWAIT) == 0;
    }
    return std::count(gone.begin(), gone.end(), true);
  };
  EXPECT_TRUE(WaitFor([&] { return count_gone() >= kSilent - static_cast<int>(kLimit); }, 5000)) << count_gone();
  const auto first_kept = std::find(gone.begin(), gone.end(), false);
  EXPECT_EQ(std::find(first_kept, gone.end(), true), gone.end())
      << "silent client " << (std::find(first_kept, gone.end(), true) - gone.begin()) << " was closed after client "
      << (first_kept - gone.begin()) << " was kept";
  EXPECT_LE(OpenDescriptorsOf(host.pid()), static_cast<int>(kLimit));
  EXPECT_TRUE(ComesToRest(host.pid()));

  // The download and the upload went on all along.
  ASSERT_TRUE(SendAll(uploading, upload.substr(3000)));
  EXPECT_EQ(ParseResponse(ReadAnswer(uploading, 20)).body, UploadDone("kept.bin"));
  EXPECT_TRUE(ParseResponse(ReadAnswer(downloading, 20)).body == content);
  for (int fd : silent) close(fd);
  close(uploading);
  close(downloading);
}

TEST(Descriptors, AClientWhoseRequestIsStillUnreadIsNotClosedForRoom) {
  constexpr rlim_t kLimit = 40;
  constexpr int kSilent = 60;  // more than the host can hold: it keeps the latest ones
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  HostProcess host({.folder = dir.path() + "/share", .max_descriptors = kLimit});
  ASSERT_TRUE(host.WaitUntilListening());
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = ConnectTo(host.port());
    ASSERT_GE(fd, 0) << "silent client " << i;
    silent.push_back(fd);
  }
  ASSERT_TRUE(ComesToRest(host.pid()));
  auto kept = [&](int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  auto longest_waiting = std::find_if(silent.begin(), silent.end(), kept);
  ASSERT_NE(longest_waiting, silent.end());

  // While the host is stopped, a new client comes, and then the request of the connection
  // that has waited longest: when the host wakes, the new client asks for room before that
  // request has been read.
  StopHost(host);
  int newcomer = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(newcomer, Get("/a.txt")));
  ASSERT_TRUE(SendAll(*longest_waiting, Get("/a.txt")));
  kill(host.pid(), SIGCONT);

  EXPECT_EQ(ParseResponse(ReadAnswer(*longest_waiting, 20)).body, "hello\n") << "the request waiting to be read";
  EXPECT_EQ(ParseResponse(ReadAnswer(newcomer, 20)).body, "hello\n") << "the new client";
  close(newcomer);
  for (int fd : silent) close(fd);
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
  const std::string at_start = DescriptorsOf(host.pid());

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
    if (c.moment == kBeforeSending) StopHost(host);
    for (int i = 0; i < kClients; ++i) {
      int fd = ConnectSlowReader(host.port());
      ASSERT_GE(fd, 0);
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
        << OpenDescriptorsOf(host.pid()) << " descriptors, " << baseline << " before\nat the start:\n"
        << at_start << "now:\n" << DescriptorsOf(host.pid());
    if (c.way == kShutDown) {
      for (int fd : clients) close(fd);
    }
    EXPECT_TRUE(ListFolder(in).empty()) << "an abandoned upload left a file";
  }
  // Nothing is left to spin on, such as a level-triggered hang-up nobody acts on.
  EXPECT_TRUE(ComesToRest(host.pid()));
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
    int fd = ConnectSlowReader(server.port());
    ASSERT_GE(fd, 0);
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

TEST_F(FaultTest, ConnectionsGiveWayInTheOrderTheyWaitedAndOnlyBeforeTheirHeadEnds) {
  // What the listening socket does when descriptors run out (the host tests above), here
  // asked for directly: each call closes the connection that has waited longest and counts it.
  const std::string large = RandomBytes(24 * 1024 * 1024, 31);
  dir.Write("share/large.bin", large);
  const std::string in = dir.MakeFolder("share/in");
  server.EnableUpload(in);
  const std::string upload = UploadRequest("kept.bin", RandomBytes(100 * 1024, 32));
  std::vector<int> waiting;
  int downloading = -1, uploading = -1;
  const int baseline = CountOpenDescriptors();
  server.RunClient([&] {
    waiting.push_back(ConnectTo(server.port()));
    downloading = ConnectSlowReader(server.port());
    SendAll(downloading, Get("/large.bin"));
    waiting.push_back(ConnectTo(server.port()));
    SendAll(waiting.back(), "GET /a.txt HTTP/1.0\r\n");  // a head begun
    uploading = ConnectTo(server.port());
    SendAll(uploading, upload.substr(0, 3000));
    waiting.push_back(ConnectTo(server.port()));
  });
  // Five connections on both ends, a file and an upload file.
  ASSERT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline + 12; }, 10000));
  auto closed_by_server = [&](int fd) {
    char byte;
    return server.PumpUntil([&] { return recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }, 5000);
  };
  const uint64_t before = g_server->closed_for_room;
  for (size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_TRUE(g_server->CloseLongestWaiting());
    EXPECT_TRUE(closed_by_server(waiting[i])) << "waiting client " << i;
    for (size_t k = i + 1; k < waiting.size(); ++k) {
      char byte;
      EXPECT_LT(recv(waiting[k], &byte, 1, MSG_DONTWAIT), 0) << "waiting client " << k << " closed too early";
    }
  }
  EXPECT_FALSE(g_server->CloseLongestWaiting()) << "a connection past its head was closed";
  EXPECT_EQ(g_server->closed_for_room - before, waiting.size());

  std::string answer, stored;
  server.RunClient([&] {
    SendAll(uploading, upload.substr(3000));
    stored = ReadToEnd(uploading);
    answer = ReadToEnd(downloading);
  });
  EXPECT_EQ(ParseResponse(stored).body, UploadDone("kept.bin"));
  EXPECT_TRUE(ParseResponse(answer).body == large);
  for (int fd : waiting) close(fd);
  close(uploading);
  close(downloading);
}

TEST_F(FaultTest, ThousandIdleConnectionsDoNotKeepOthersFromExactAnswers) {
  constexpr int kIdle = 1000;
  // Each idle client costs a descriptor on both ends, all in this process.
  if (!RaiseDescriptorLimit(2 * kIdle + 200)) GTEST_SKIP() << "the descriptor limit is too low";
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
      EXPECT_EQ(r.body, UploadDone(name)) << "client " << i;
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
      {"/%2e%2e%2fshareX%2fa.txt", bad},
      // Decoded once only: a doubled encoding stays a literal name inside the folder.
      {"/%252e%252e%252fsecret.txt", missing},
      {"/%252e%252e/secret.txt", missing},
      {"/%%2e%%2e/secret.txt", missing},  // "%%" is one "%": the name "%2e%2e"
      // Overlong UTF-8 and other look-alikes are bytes of a name, never a separator.
      {"/%c0%ae%c0%ae/secret.txt", missing},
      {"/%c0%af..%c0%afsecret.txt", missing},
      {"/..%u2216secret.txt", missing},
      // "\" is a byte of a name, raw or encoded: every backslash spelling of ".." names an
      // entry inside the folder, and none of those exists.
      {"/..\\secret.txt", missing},
      {"/%5C..%5Csecret.txt", missing},
      {"/%5c..%5c..%5csecret.txt", missing},
      {"/%2e%2e%5csecret.txt", missing},
      {"/docs%5c..%5c..%5csecret.txt", missing},
      {"/docs\\..\\..\\secret.txt", missing},
      {"/..\\/../secret.txt", missing},  // "..\" is a folder name that ".." takes off again
      {"/docs/..%5C/../../../secret.txt", bad},
      {"\\..\\secret.txt", bad},  // no leading "/": a name beside the shared folder
      // Absolute forms.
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
      {"/.git%5Cconfig", missing},  // a hidden name, and no entry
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
