// Connections over real TCP sockets: reading the head in any pieces, answering every client,
// ending without a reset, and giving every descriptor back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/message_loop.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;
using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : server(dir.path()) {
    dir.Write("a.txt", "hello\n");
    dir.Write("b.txt", "other\n");
    big = RandomBytes(3 * 1024 * 1024 + 17, 1);
    dir.Write("big.bin", big);
  }

  // Sends `pieces` one at a time with a pause between them, so each lands in its own receive.
  std::string SendInPieces(const std::vector<std::string>& pieces, bool half_close = false) {
    std::string response;
    server.RunClient([&] {
      int fd = ConnectTo(server.port());
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      for (const std::string& p : pieces) {
        SendAll(fd, p);
        std::this_thread::sleep_for(2ms);
      }
      if (half_close) shutdown(fd, SHUT_WR);
      response = ReadToEnd(fd);
      close(fd);
    });
    return response;
  }

  TempDir dir;
  TestServer server;
  std::string big;
};

TEST_F(ConnectionTest, HeadInAnyPiecesGivesTheSameRequest) {
  // The far-future If-Modified-Since makes the answer depend on the header map being right.
  const std::string crlf = "GET /a.txt HTTP/1.0\r\nUser-Agent: t\r\nif-modified-since: Sun, 06 Nov 2095 08:49:37 GMT\r\n\r\n";
  const std::string lf = "GET /a.txt HTTP/1.0\nUser-Agent: t\nIf-Modified-Since: Sun, 06 Nov 2095 08:49:37 GMT\n\n";
  std::vector<std::string> bytes;
  for (char c : crlf) bytes.emplace_back(1, c);
  // Cut between each CR and its LF.
  std::vector<std::string> cr_lf_cut;
  size_t start = 0;
  for (size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\r') {
      cr_lf_cut.push_back(crlf.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  cr_lf_cut.push_back(crlf.substr(start));

  for (const auto& pieces : {std::vector<std::string>{crlf}, bytes, cr_lf_cut, std::vector<std::string>{lf}}) {
    Response r = ParseResponse(SendInPieces(pieces));
    EXPECT_EQ(r.status_line, "HTTP/1.0 304 Not Modified") << pieces.size() << " pieces";
    EXPECT_EQ(r.body, "");
  }
  Response plain = server.Get("GET /a.txt HTTP/1.0\n\n");
  EXPECT_EQ(plain.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(plain.body, "hello\n");
}

TEST_F(ConnectionTest, EmptyFirstLineIsNotImplemented) {
  Response r = server.Get("\r\nGET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(r.body, "");
}

TEST_F(ConnectionTest, OnlyTheFirstRequestOfAConnectionIsAnswered) {
  std::string raw = server.Exchange("GET /a.txt HTTP/1.0\r\n\r\nGET /b.txt HTTP/1.0\r\n\r\n");
  Response r = ParseResponse(raw);
  EXPECT_EQ(r.body, "hello\n");
  EXPECT_EQ(raw.find("other"), std::string::npos);
}

TEST_F(ConnectionTest, ManyClientsAtOnceAreEachAnswered) {
  constexpr int kClients = 64;
  std::vector<std::string> bodies(kClients);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      int fd = ConnectTo(server.port());
      SendAll(fd, i % 2 ? "GET /a.txt HTTP/1.0\r\n\r\n" : "GET /big.bin HTTP/1.0\r\n\r\n");
      bodies[static_cast<size_t>(i)] = ParseResponse(ReadToEnd(fd)).body;
      close(fd);
      ++done;
    });
  }
  EXPECT_TRUE(server.PumpUntil([&] { return done == kClients; }, 60000));
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(bodies[static_cast<size_t>(i)], i % 2 ? "hello\n" : big) << "client " << i;
  }
}

TEST_F(ConnectionTest, PeersThatGoAwayGiveTheirDescriptorsBack) {
  int baseline = CountOpenDescriptors();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectTo(server.port());
    SendAll(fd, i % 2 ? "GET /a.txt HT" : "POST / HTTP/1.0\r\nContent-Length: 100000\r\nContent-Type: multipart/form-data; boundary=x\r\n\r\n--x");
    clients.push_back(fd);
  }
  // A download cut off after its first bytes.
  int downloading = ConnectTo(server.port());
  SendAll(downloading, "GET /big.bin HTTP/1.0\r\n\r\n");
  server.PumpUntil([] { return false; }, 300);  // let the server take them all
  char first[4096];
  server.RunClient([&] { EXPECT_GT(recv(downloading, first, sizeof first, 0), 0); });
  EXPECT_GT(CountOpenDescriptors(), baseline + 40);
  for (int fd : clients) close(fd);
  close(downloading);
  EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline; }, 10000))
      << CountOpenDescriptors() << " open, " << baseline << " before";
}

TEST_F(ConnectionTest, HalfClosedPeerStillGetsTheWholeAnswer) {
  Response r = ParseResponse(SendInPieces({"GET /big.bin HTTP/1.0\r\n\r\n"}, true));
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body, big);
}

TEST_F(ConnectionTest, InputTheServerDoesNotReadNeverResetsTheAnswer) {
  // Far more than one receive after the head: closing with it unread would send a reset, and
  // the client would lose the answer it has not read yet.
  std::string junk = RandomBytes(200 * 1024, 2);
  Response r = ParseResponse(SendInPieces({"GET /big.bin HTTP/1.0\r\n\r\n" + junk}));
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body, big);

  // A declared body that is refused at once (uploads are off) keeps arriving after the answer.
  std::string body = RandomBytes(512 * 1024, 3);
  std::string head = "POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::string> pieces{head};
  for (size_t i = 0; i < body.size(); i += 64 * 1024) pieces.push_back(body.substr(i, 64 * 1024));
  Response refused = ParseResponse(SendInPieces(pieces));
  EXPECT_EQ(refused.status_line, "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(refused.body, UploadPage(false, {"Not stored: uploads are off"}));
}

TEST_F(ConnectionTest, InputSentAfterTheHeadNeverCutsADownloadShort) {
  // The client sends more once the answer has begun, long after the head was read; the end
  // of the download must still not be a reset, however slowly the client reads.
  const std::string large = RandomBytes(20 * 1024 * 1024 + 7, 5);
  dir.Write("large.bin", large);
  const char* const afterwards[] = {"\r\n", "GET /a.txt HTTP/1.0\r\n\r\n"};
  for (const char* more : afterwards) {
    SCOPED_TRACE(testing::PrintToString(more));
    std::string received;
    int error = 0;
    server.RunClient([&] {
      int fd = ConnectTo(server.port());
      SendAll(fd, "GET /large.bin HTTP/1.0\r\n\r\n");
      char chunk[16384];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
      SendAll(fd, more);
      while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
        received.append(chunk, static_cast<size_t>(n));
        if (received.size() < 8 * 1024 * 1024) std::this_thread::sleep_for(1ms);
      }
      if (n < 0) error = errno;
      close(fd);
    });
    EXPECT_EQ(error, 0) << strerror(error);
    Response r = ParseResponse(received);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_TRUE(r.body == large) << r.body.size() << " of " << large.size() << " bytes";
  }
}

TEST_F(ConnectionTest, OverlongHeadIsABadRequest) {
  struct Case {
    std::string request;
  } cases[] = {
      {"GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n"},
      {"GET / HTTP/1.0\r\nX-Long: " + std::string(9000, 'b') + "\r\n\r\n"},
  };
  std::string many = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 1000; ++i) many += "X-Header-" + std::to_string(i) + ": " + std::string(60, 'c') + "\r\n";
  many += "\r\n";
  for (const auto& c : {cases[0].request, cases[1].request, many}) {
    Response r = server.Get(c);
    EXPECT_EQ(r.status_line, "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ConnectionTest, SlowReaderGetsEveryByte) {
  // Larger than the kernel's send buffer, read slowly at first: sends come back partial.
  std::string large = RandomBytes(24 * 1024 * 1024 + 5, 4);
  dir.Write("large.bin", large);
  std::string received;
  server.RunClient([&] {
    int fd = ConnectTo(server.port());
    SendAll(fd, "GET /large.bin HTTP/1.0\r\n\r\n");
    char chunk[1500];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
      if (received.size() < 1024 * 1024) std::this_thread::sleep_for(1ms);
    }
    close(fd);
  });
  Response r = ParseResponse(received);
  EXPECT_EQ(r.Header("Content-length"), std::to_string(large.size()));
  EXPECT_TRUE(r.body == large) << r.body.size() << " bytes received";
}

TEST_F(ConnectionTest, ClientWaitingToSendItsBodyIsToldToGoOn) {
  // The interim answer comes only to an HTTP/1.1 client that asked for it, before any of
  // its body has been sent; the final answer (here: the body is no multipart) follows as usual.
  struct Case {
    const char* version;
    const char* expect;
    bool interim;
  } cases[] = {{"HTTP/1.1", "100-continue", true},
               {"HTTP/1.1", "100-Continue", true},
               {"HTTP/1.0", "100-continue", false},
               {"HTTP/1.1", "", false}};
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  server.EnableUpload(dir.MakeFolder("in"));  // so that the body is read, not refused at once
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.expect);
    std::string head = std::string("POST /f2.htm ") + c.version +
                       "\r\nContent-Type: multipart/form-data; boundary=zz\r\nContent-Length: 10\r\n";
    if (*c.expect) head += std::string("Expect: ") + c.expect + "\r\n";
    head += "\r\n";
    std::string first, rest;
    server.RunClient([&] {
      int fd = ConnectTo(server.port());
      SendAll(fd, head);
      timeval wait{0, 300 * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char chunk[256];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) first.assign(chunk, static_cast<size_t>(n));
      SendAll(fd, "0123456789");
      timeval forever{0, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
      rest = ReadToEnd(fd);
      close(fd);
    });
    EXPECT_EQ(first, c.interim ? interim : "");
    EXPECT_EQ(ParseResponse(rest).body, UploadPage(false, {"Not stored: no file in the form"}));
  }
}

}  // namespace
