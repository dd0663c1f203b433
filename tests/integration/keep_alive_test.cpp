// Persistent connections over real sockets: which requests keep their connection, every kind
// of answer framed so that the next one follows on it, pipelined requests answered in order,
// request bodies taken whole before the next request (or the connection ended), the wait for
// a next request, and the most answers one connection gets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/module_state.h"
#include "api/wyr_limits.h"
#include "http/request_socket.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;
using namespace std::chrono_literals;

const std::string kBoundary = "----KeepAliveBoundary7f";

// A form upload of one file.
std::string Upload(const std::string& version, const std::string& name, const std::string& content) {
  const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                           "\"\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
  return "POST /f2.htm " + version + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `plain` (an answer that closes its connection, with its Date line taken out) as it reads
// when it keeps the connection: a Content-length where it had none, then the keep-alive line
// last, and nothing else changed.
std::string Kept(const std::string& plain) {
  const size_t end = plain.find("\r\n\r\n") + 2;
  std::string lines = plain.substr(0, end).find("\r\nContent-length: ") == std::string::npos ? "Content-length: 0\r\n" : "";
  lines += "Connection: keep-alive\r\n";
  return plain.substr(0, end) + lines + plain.substr(end);
}

class KeepAliveTest : public ::testing::Test {
 protected:
  KeepAliveTest() : server(dir.path()) {
    dir.Write("a.txt", "hello\n");
    dir.Write("b.txt", "other\n");
    big = RandomBytes(300 * 1024 + 3, 11);  // past what goes with the head: sent by sendfile
    dir.Write("big.bin", big);
    dir.Write("sub/c.txt", "c\n");
    dir.Write("home/index.html", "<p>home</p>\n");
    dir.Write("in/up.txt", "uploaded\n");
    server.EnableUpload(dir.path() + "/in");
  }
  ~KeepAliveTest() override { wyr_set_limit(WYR_LIMIT_IDLE_MS, kIdleTimeLimitMs); }

  // Runs `talk` on a client thread with a connection of its own, which reads for at most
  // 10 s at a time.
  void Talk(const std::function<void(int)>& talk) {
    server.RunClient([&] {
      const int fd = ConnectTo(server.port());
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      timeval wait{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      talk(fd);
      close(fd);
    });
  }

  // Whether the server ends the stream with nothing more: after an answer that closes.
  static bool Ends(int fd) {
    char byte;
    return Receive(fd, &byte, 1) == 0;
  }

  TempDir dir;
  TestServer server;
  std::string big;
};

TEST_F(KeepAliveTest, TheConnectionIsKeptExactlyWhenTheRequestAsks) {
  struct Case {
    const char* version;
    const char* connection;  // the header's line, or ""
    bool kept;
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: Keep-Alive, CLOSE\r\n", false},
      {"HTTP/1.1", "Connection: closed\r\n", true},  // a token, not a prefix
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"HTTP/1.0", "connection: TE,  Keep-Alive \r\n", true},
      {"HTTP/1.0", "Connection: keep-alives\r\n", false},
  };
  const std::string plain = WithoutDate(server.Exchange("GET /a.txt HTTP/1.0\r\n\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.connection);
    Talk([&](int fd) {
      std::string rest;
      ASSERT_TRUE(SendAll(fd, std::string("GET /a.txt ") + c.version + "\r\n" + c.connection + "\r\n"));
      const std::string first = WithoutDate(ReadAnswer(fd, rest));
      if (!c.kept) {
        // Exactly today's answer, then the end.
        EXPECT_EQ(first, plain);
        EXPECT_TRUE(Ends(fd));
        return;
      }
      EXPECT_EQ(first, Kept(plain));
      ASSERT_TRUE(SendAll(fd, "GET /b.txt HTTP/1.0\r\n\r\n"));
      EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "other\n");
      EXPECT_TRUE(Ends(fd));
    });
  }
}

// Each answer on one kept connection is the one the same request gets alone (HTTP/1.0, its
// connection closed after it), framed: its length, and the keep-alive line last.
TEST_F(KeepAliveTest, EveryKindOfAnswerIsFramedAndTheConnectionGoesOn) {
  const std::string far_future = "If-Modified-Since: Sun, 06 Nov 2095 08:49:37 GMT\r\n";
  struct Case {
    const char* what;
    std::string line;     // request line without its version
    std::string headers;  // further header lines
    bool head = false;
  } cases[] = {
      {"a small file", "GET /a.txt", ""},
      {"a file sent by sendfile", "GET /big.bin", ""},
      {"a part of a file", "GET /big.bin", "Range: bytes=100-199999\r\n"},
      {"a range past the end", "GET /a.txt", "Range: bytes=99-\r\n"},
      {"not modified", "GET /a.txt", far_future},
      {"not modified, uploaded", "GET /in/up.txt", far_future},
      {"an uploaded file", "GET /in/up.txt", ""},
      {"a file's head", "HEAD /big.bin", "", true},
      {"missing", "GET /nothing.txt", ""},
      {"a query on a plain file", "GET /a.txt?x=1", ""},
      {"a method not implemented", "DELETE /a.txt", ""},
      {"a folder without its slash", "GET /sub", ""},
      {"a folder's default entry", "GET /home/", ""},
      {"a small file again", "GET /b.txt", ""},
  };
  std::vector<std::string> plain;
  for (const Case& c : cases) {
    plain.push_back(WithoutDate(server.Exchange(c.line + " HTTP/1.0\r\nHost: h\r\n" + c.headers + "\r\n")));
  }
  Talk([&](int fd) {
    std::string rest;
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      ASSERT_TRUE(SendAll(fd, cases[i].line + " HTTP/1.1\r\nHost: h\r\n" + cases[i].headers + "\r\n"));
      EXPECT_EQ(WithoutDate(ReadAnswer(fd, rest, cases[i].head)), Kept(plain[i]));
    }
    EXPECT_TRUE(rest.empty());
  });
}

TEST_F(KeepAliveTest, AListingEndsItsConnection) {
  // Its length is not known when its head goes: it ends where the connection does, and a
  // request sent behind it is not answered. Its head alone (HEAD) ends it the same way.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const std::string plain = WithoutDate(server.Exchange(std::string(method) + " /sub/ HTTP/1.0\r\n\r\n"));
    Talk([&](int fd) {
      ASSERT_TRUE(SendAll(fd, std::string(method) + " /sub/ HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(WithoutDate(ReadToEnd(fd)), plain);
    });
  }
}

TEST_F(KeepAliveTest, PipelinedRequestsAreAnsweredInOrder) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET /a.txt HTTP/1.1\r\n\r\n", "hello\n"},
      {"GET /big.bin HTTP/1.1\r\n\r\n", big},
      {"HEAD /b.txt HTTP/1.1\r\n\r\n", ""},
      {"GET /nothing HTTP/1.1\r\n\r\n", ""},
      {"GET /b.txt HTTP/1.1\r\n\r\n", "other\n"},
  };
  std::string all;
  for (const auto& [request, body] : requests) all += request;
  std::string many;
  for (int i = 0; i < 50; ++i) many += i % 2 ? "GET /a.txt HTTP/1.1\r\n\r\n" : "GET /b.txt HTTP/1.1\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    size_t answers;
  } cases[] = {
      {"in one send", {all}, requests.size()},
      {"a head cut across two sends", {all.substr(0, 30), all.substr(30)}, requests.size()},
      {"fifty in one send", {many}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Talk([&](int fd) {
      for (const std::string& piece : c.pieces) {
        ASSERT_TRUE(SendAll(fd, piece));
        std::this_thread::sleep_for(5ms);
      }
      std::string rest;
      for (size_t i = 0; i < c.answers; ++i) {
        const bool small = c.answers == 50;
        const Response r = ParseResponse(ReadAnswer(fd, rest, !small && i == 2));
        EXPECT_EQ(r.Header("Connection"), "keep-alive") << "answer " << i;
        const std::string& want = small ? (i % 2 ? "hello\n" : "other\n") : requests[i].second;
        EXPECT_TRUE(r.body == want) << "answer " << i << ": " << r.status_line << ", " << r.body.size() << " bytes";
      }
      EXPECT_TRUE(rest.empty());
      ASSERT_TRUE(SendAll(fd, "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "hello\n");
      EXPECT_TRUE(Ends(fd));
    });
  }
}

// A request's body is taken whole before the next request is read; one that cannot be (no
// length, a coding of its own, refused before it came whole) ends the connection after its
// answer, and what follows it is never read as a request.
TEST_F(KeepAliveTest, ARequestBodyIsTakenWholeOrTheConnectionEnds) {
  const std::string next = "GET /a.txt HTTP/1.1\r\n\r\n";
  const std::string stored = Upload("HTTP/1.1", "new.txt", "new content\n");
  const std::string refused_name = Upload("HTTP/1.1", ".hidden", "x");
  const std::string not_a_form = "POST /f2.htm HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nabcde";
  const std::string body_of_get = "GET /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string large = Upload("HTTP/1.1", "large.bin", RandomBytes(2 * 1024 * 1024, 12));
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // the request, mostly with `next` behind it
    const char* status;
    bool kept;
  } cases[] = {
      {"an upload stored", {stored + next}, "200 OK", true},
      {"an upload stored, received in pieces", {large.substr(0, 1000), large.substr(1000) + next}, "200 OK", true},
      {"an upload whose name is refused", {refused_name + next}, "400 Bad Request", true},
      {"a body that is not a form", {not_a_form + next}, "400 Bad Request", true},
      {"a GET with a body", {body_of_get + next}, "501 Not Implemented", true},
      {"a POST without a length", {"POST /f2.htm HTTP/1.1\r\n\r\n" + next}, "501 Not Implemented", false},
      {"a body in chunks",
       {"POST /f2.htm HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" + next},
       "400 Bad Request", false},
      {"a length that is no number", {"GET /a.txt HTTP/1.1\r\nContent-Length: 3x\r\n\r\nxyz" + next},
       "501 Not Implemented", false},
      {"a body refused before it came whole",
       {"POST /f2.htm HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nab", "cde"},
       "400 Bad Request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Talk([&](int fd) {
      for (const std::string& piece : c.pieces) {
        ASSERT_TRUE(SendAll(fd, piece));
        std::this_thread::sleep_for(20ms);
      }
      std::string rest;
      const Response r = ParseResponse(ReadAnswer(fd, rest));
      EXPECT_EQ(r.status_line, std::string("HTTP/1.0 ") + c.status);
      if (!c.kept) {
        EXPECT_FALSE(r.HasHeader("Connection"));
        EXPECT_EQ(r.raw.find("hello"), std::string::npos);
        EXPECT_TRUE(rest.empty() && Ends(fd)) << rest;
        return;
      }
      EXPECT_EQ(r.Header("Connection"), "keep-alive");
      EXPECT_EQ(r.Header("Content-length"), std::to_string(r.body.size()));
      EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "hello\n");
    });
  }
  EXPECT_EQ(ReadFile(dir.path() + "/in/new.txt"), "new content\n");
}

TEST_F(KeepAliveTest, AnUploadThenAGetOfItOnOneConnection) {
  // As a browser does: the form, the client waiting to be told to send its body, then the
  // file it stored, which comes sandboxed.
  const std::string upload = Upload("HTTP/1.1", "note.txt", "a note\n");
  const size_t head_end = upload.find("\r\n\r\n") + 2;
  Talk([&](int fd) {
    std::string rest;
    ASSERT_TRUE(SendAll(fd, "GET /a.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "hello\n");
    ASSERT_TRUE(SendAll(fd, upload.substr(0, head_end) + "Expect: 100-continue\r\n\r\n"));
    char interim[64] = {};
    const std::string told = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_EQ(Receive(fd, interim, told.size(), MSG_WAITALL), static_cast<ssize_t>(told.size()));
    EXPECT_EQ(std::string(interim, told.size()), told);
    ASSERT_TRUE(SendAll(fd, upload.substr(head_end + 2)));
    const Response page = ParseResponse(ReadAnswer(fd, rest));
    EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(page.body, UploadPage(true, {"Stored as note.txt"}));
    ASSERT_TRUE(SendAll(fd, "GET /in/note.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const Response file = ParseResponse(ReadAnswer(fd, rest));
    EXPECT_EQ(file.body, "a note\n");
    EXPECT_EQ(file.Header("Content-Security-Policy"), "sandbox");
    EXPECT_TRUE(Ends(fd));
  });
}

TEST_F(KeepAliveTest, AKeptConnectionWaitsForItsNextRequestOnlySoLong) {
  ASSERT_TRUE(wyr_set_limit(WYR_LIMIT_IDLE_MS, 300));
  const uint64_t timed_out = g_server->timed_out;
  Talk([&](int fd) {
    std::string rest;
    ASSERT_TRUE(SendAll(fd, "GET /a.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "hello\n");
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(Ends(fd));
    const auto waited = std::chrono::steady_clock::now() - since;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
  });
  // A client that went quiet after an answer it asked to keep the connection for did nothing
  // wrong: it is not counted with those cut off by a time limit.
  EXPECT_EQ(g_server->timed_out, timed_out);

  // The first byte of the next request ends the wait: its head has the head's time, whether
  // it came behind the last request or after its answer.
  for (bool behind : {true, false}) {
    SCOPED_TRACE(behind ? "behind the last request" : "after the answer");
    Talk([&](int fd) {
      std::string rest;
      ASSERT_TRUE(SendAll(fd, behind ? "GET /a.txt HTTP/1.1\r\n\r\nGET /b.t" : "GET /a.txt HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "hello\n");
      if (!behind) {
        ASSERT_TRUE(SendAll(fd, "GET /b.t"));
      }
      std::this_thread::sleep_for(900ms);
      ASSERT_TRUE(SendAll(fd, "xt HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "other\n");
    });
  }
}

TEST_F(KeepAliveTest, AKeptConnectionGivesWayFirstWhenDescriptorsRunOut) {
  // Between two requests it waits for a head like a client that has sent nothing yet.
  int fd = ConnectTo(server.port());
  std::string rest;
  server.RunClient([&] {
    ASSERT_TRUE(SendAll(fd, "GET /a.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ParseResponse(ReadAnswer(fd, rest)).body, "hello\n");
  });
  ASSERT_TRUE(server.PumpUntil([] { return g_server->waiting_first != nullptr; }, 5000));
  EXPECT_EQ(g_server->waiting_first, g_server->waiting_last);
  EXPECT_TRUE(g_server->CloseLongestWaiting());
  server.RunClient([&] { EXPECT_TRUE(Ends(fd)); });
  close(fd);
}

TEST_F(KeepAliveTest, TheThousandthAnswerEndsTheConnection) {
  std::string requests;
  for (int i = 0; i <= kRequestsPerConnection; ++i) requests += "GET /a.txt HTTP/1.1\r\n\r\n";
  Talk([&](int fd) {
    ASSERT_TRUE(SendAll(fd, requests));
    std::string rest;
    for (int i = 1; i <= kRequestsPerConnection; ++i) {
      const Response r = ParseResponse(ReadAnswer(fd, rest));
      ASSERT_EQ(r.body, "hello\n") << "answer " << i;
      ASSERT_EQ(r.HasHeader("Connection"), i < kRequestsPerConnection) << "answer " << i;
    }
    EXPECT_TRUE(rest.empty() && Ends(fd));
  });
}

}  // namespace

// A file that turns out shorter than its head announced while it is sent: the client counts
// the announced bytes, so the connection ends after the short body, and a request sent behind
// it is never answered (its answer would be taken for the rest of the file).
TEST_F(KeepAliveTest, AFileThatShrinksWhileSentEndsItsConnection) {
  const std::string path = dir.Write("shrinks.bin", RandomBytes(32 << 20, 13));
  server.RunClient([&] {
    const int fd = ConnectTo(server.port(), 16 * 1024);  // the server soon waits for room
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_TRUE(SendAll(fd, "GET /shrinks.bin HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n"));
    std::string received;
    char chunk[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = Receive(fd, chunk, sizeof chunk);
      ASSERT_GT(n, 0);
      received.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_EQ(truncate(path.c_str(), 64 * 1024), 0);
    received += ReadToEnd(fd);
    close(fd);
    const size_t head_end = received.find("\r\n\r\n") + 4;
    const Response r = ParseResponse(received.substr(0, head_end));
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_LT(received.size() - head_end, size_t{32} << 20);
    EXPECT_EQ(received.find("HTTP/1.0 ", head_end), std::string::npos) << "the request behind it was answered";
  });
}
