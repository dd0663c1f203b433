// What the server hands to the debug output, over real sockets: each finished exchange with
// its client, request line, status and the body bytes that really went out (from the buffer,
// by sendfile, a folder's archive, or cut off by the client), IPv4 and IPv6 clients on the one listening socket,
// and what became of each upload.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;

struct Exchange {
  std::string client;
  int64_t received_time = 0;
  std::string request_line;
  std::string status;
  int64_t body_bytes = 0;
};

struct Upload {
  std::string client;
  std::string file_name;
  std::string stored_path;
  int64_t bytes = 0;
  std::string failure;
  int error = 0;
};

class Recorder final : public platform::DebugOutputSink {
 public:
  void ReportExchange(const platform::ExchangeReport& r) override {
    exchanges.push_back({std::string(r.client), r.received_time, std::string(r.request_line), std::string(r.status),
                         r.body_bytes});
  }
  void ReportUpload(const platform::UploadReport& r) override {
    uploads.push_back({std::string(r.client), std::string(r.file_name), std::string(r.stored_path), r.bytes,
                       std::string(r.failure), r.error});
  }
  std::vector<Exchange> exchanges;
  std::vector<Upload> uploads;
};

// The recorder is installed before the server starts and removed after it has gone.
class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() : installed(&recorder), server(dir.path() + "/share") {
    dir.Write("share/a.txt", "hello\n");
    big = RandomBytes(3 * 1024 * 1024 + 5, 7);
    dir.Write("share/big.bin", big);
    dir.MakeFolder("share/in");
    // A listing of many batches: about 100 KB of page.
    for (int i = 0; i < 600; ++i) dir.Write("share/many/entry-" + std::to_string(i) + ".txt", "");
  }

  struct Installed {
    explicit Installed(Recorder* r) {
      platform::InstallDebugOutput(r, platform::kReportExchanges | platform::kReportUploads);
    }
    ~Installed() { platform::InstallDebugOutput(nullptr, 0); }
  };

  // Pumps until `n` exchanges have been reported (a connection reports as it goes away,
  // which may be after the client has read its answer).
  void WaitForExchanges(size_t n) {
    ASSERT_TRUE(server.PumpUntil([&] { return recorder.exchanges.size() >= n; }, 20000));
  }

  TempDir dir;
  Recorder recorder;
  Installed installed;
  TestServer server;
  std::string big;
};

// A form of the files named in `names`, each with `content`.
std::string UploadRequest(const std::vector<std::string>& names, const std::string& content, bool closing_line = true) {
  const std::string boundary = "----ReportsBoundary0f9a";
  std::string body;
  for (const std::string& name : names) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name + "\"\r\n\r\n" +
            content + "\r\n";
  }
  if (closing_line) body += "--" + boundary + "--\r\n";
  return "POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ReportsTest, EachExchangeIsReportedWithTheBodyBytesItSent) {
  struct Case {
    const char* what;
    std::string request;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"small file, sent with its head", "GET /a.txt HTTP/1.0\r\n\r\n", "200"},
      {"large file, sent by sendfile", "GET /big.bin HTTP/1.0\r\nUser-Agent: t\r\n\r\n", "200"},
      {"listing page", "GET / HTTP/1.0\r\n\r\n", "200"},
      {"listing page of many batches", "GET /many/ HTTP/1.0\r\n\r\n", "200"},
      {"folder's archive, made as it is sent", "GET /many/.zip HTTP/1.0\r\n\r\n", "200"},
      {"folder's archive, head alone", "HEAD /.zip HTTP/1.0\r\n\r\n", "200"},
      {"missing file", "GET /nothing HTTP/1.0\r\n\r\n", "404"},
      {"head alone", "HEAD /big.bin HTTP/1.0\r\n\r\n", "200"},
      {"not modified", "GET /a.txt HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 2095 08:49:37 GMT\r\n\r\n", "304"},
      {"part of a small file", "GET /a.txt HTTP/1.0\r\nRange: bytes=1-3\r\n\r\n", "206"},
      {"part of a large file, by sendfile", "GET /big.bin HTTP/1.0\r\nRange: bytes=1000-\r\n\r\n", "206"},
      {"range past the end", "GET /a.txt HTTP/1.0\r\nRange: bytes=99-\r\n\r\n", "416"},
      {"upload page", UploadRequest({"u.txt"}, "content"), "200"},
      {"upload page of a name refused", UploadRequest({"u.txt", ".u"}, "content"), "400"},
      {"no request line", "\r\n", "501"},
      {"query kept in the request line", "GET /a.txt?x=1 HTTP/1.0\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.exchanges.clear();
    server.EnableUpload(dir.path() + "/share/in");
    // The module's clock: time() is coarse and may lag it across a second's turn.
    const int64_t before = platform::CurrentTime().seconds;
    Response r = server.Get(c.request);
    WaitForExchanges(1);
    const int64_t after = platform::CurrentTime().seconds;
    ASSERT_EQ(recorder.exchanges.size(), 1u);
    const Exchange& e = recorder.exchanges[0];
    EXPECT_EQ(e.client, "127.0.0.1");
    EXPECT_EQ(e.request_line, c.request.substr(0, c.request.find("\r\n")));
    EXPECT_EQ(e.status.substr(0, 3), c.code);
    EXPECT_EQ(r.status_line, "HTTP/1.0 " + e.status);
    EXPECT_EQ(e.body_bytes, static_cast<int64_t>(r.body.size()));
    EXPECT_GE(e.received_time, before);
    EXPECT_LE(e.received_time, after);
  }
}

// Requests one after the other on a kept connection: each is reported when its answer has
// gone, with its own body bytes, before the connection ends.
TEST_F(ReportsTest, EachRequestOfAKeptConnectionIsReportedOnItsOwn) {
  server.EnableUpload(dir.path() + "/share/in");
  std::string upload = UploadRequest({"kept.txt"}, "content");
  upload.replace(upload.find("HTTP/1.0"), 8, "HTTP/1.1");
  const std::vector<std::string> requests = {
      "GET /a.txt HTTP/1.1\r\n\r\n",
      "GET /big.bin HTTP/1.1\r\n\r\n",
      "HEAD /big.bin HTTP/1.1\r\n\r\n",
      "GET /big.bin HTTP/1.0\r\nConnection: keep-alive\r\nRange: bytes=10-\r\n\r\n",
      "GET /nothing HTTP/1.1\r\n\r\n",
      upload,
      "GET /many/ HTTP/1.1\r\n\r\n",  // a listing: the last, it ends the connection
  };
  std::vector<Response> answers;
  const int fd = ConnectTo(server.port());
  std::string rest;
  server.RunClient([&] {
    for (size_t i = 0; i + 1 < requests.size(); ++i) {
      SendAll(fd, requests[i]);
      answers.push_back(ParseResponse(ReadAnswer(fd, rest, i == 2)));
    }
  });
  // Reported while the connection goes on.
  WaitForExchanges(requests.size() - 1);
  server.RunClient([&] {
    SendAll(fd, requests.back());
    answers.push_back(ParseResponse(ReadAnswer(fd, rest)));
  });
  close(fd);
  WaitForExchanges(requests.size());
  ASSERT_EQ(recorder.exchanges.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].substr(0, requests[i].find("\r\n")));
    EXPECT_EQ(recorder.exchanges[i].request_line, requests[i].substr(0, requests[i].find("\r\n")));
    EXPECT_EQ(answers[i].status_line, "HTTP/1.0 " + recorder.exchanges[i].status);
    EXPECT_EQ(recorder.exchanges[i].body_bytes, static_cast<int64_t>(answers[i].body.size()));
  }
}

TEST_F(ReportsTest, DownloadCutOffCountsOnlyWhatWentOut) {
  // Far more than the socket buffers on both sides hold; sparse, so it costs no disk.
  const int64_t size = int64_t{256} << 20;
  ASSERT_EQ(truncate(dir.Write("share/huge.bin", "").c_str(), size), 0);
  server.RunClient([&] {
    int fd = ConnectTo(server.port());
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(fd, "GET /huge.bin HTTP/1.0\r\n\r\n");
    char chunk[4096];
    ssize_t got = 0;
    while (got < 64 * 1024) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got += n;
    }
    CloseWithReset(fd);
  });
  WaitForExchanges(1);
  const Exchange& e = recorder.exchanges[0];
  EXPECT_EQ(e.status.substr(0, 3), "200");
  EXPECT_GT(e.body_bytes, 0);
  EXPECT_LT(e.body_bytes, size);
}

// One listening socket takes both families; an IPv4 client is its plain address, never
// ::ffff:127.0.0.1.
TEST_F(ReportsTest, IPv6AndIPv4ClientsAreServedAndNamedAsThemselves) {
  int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool has_ipv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) close(probe);
  if (!has_ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1): IPv6 not tested";

  std::string over_ipv6;
  server.RunClient([&] {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr = loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(server.port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        SendAll(fd, "GET /a.txt HTTP/1.0\r\n\r\n")) {
      over_ipv6 = ReadToEnd(fd);
    }
    close(fd);
  });
  EXPECT_EQ(ParseResponse(over_ipv6).body, "hello\n");
  EXPECT_EQ(server.Get("GET /a.txt HTTP/1.0\r\n\r\n").body, "hello\n");
  WaitForExchanges(2);
  EXPECT_EQ(recorder.exchanges[0].client, "::1");
  EXPECT_EQ(recorder.exchanges[1].client, "127.0.0.1");
}

TEST_F(ReportsTest, EachFileOfAnUploadSaysWhatBecameOfIt) {
  const std::string in = dir.path() + "/share/in";
  const std::string content = RandomBytes(5000, 3);
  struct Report {
    std::string name;
    std::string failure;  // "" when stored
    int error = 0;
  };
  struct Case {
    const char* what;
    std::string upload_folder;  // "" switches uploads off
    std::string request;
    std::vector<Report> reports;
  };
  const std::string half = UploadRequest({"half.bin"}, content);
  const std::string second_half = UploadRequest({"first.bin", "second.bin"}, content);
  const std::vector<Case> cases = {
      {"stored", in, UploadRequest({"report; draft.txt"}, content), {{"report; draft.txt", ""}}},
      {"uploads off", "", UploadRequest({"a.txt"}, content), {{"", "uploads are off"}}},
      {"no upload folder", dir.path() + "/gone", UploadRequest({"a.txt"}, content),
       {{"a.txt", "no upload folder", ENOENT}}},
      {"hidden name", in, UploadRequest({".profile"}, content), {{".profile", "name refused"}}},
      {"name of a folder alone", in, UploadRequest({"dir/"}, content), {{"dir/", "name refused"}}},
      {"control byte in the name", in, UploadRequest({"cr\rlf.txt"}, content), {{"cr\rlf.txt", "name refused"}}},
      {"folder page name", in, UploadRequest({"Index.html"}, content),
       {{"Index.html", "name refused: it would become the folder's page"}}},
      {"not a form", in, "POST /f2.htm HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd",
       {{"", "not a form upload (multipart/form-data)"}}},
      {"no closing line", in, UploadRequest({"open.bin"}, content, false),
       {{"open.bin", "the body ended before the file's closing line"}}},
      {"body cut off", in, half.substr(0, half.size() / 2), {{"half.bin", "body cut off"}}},
      {"three files, one refused", in, UploadRequest({"one.txt", ".two", "three.txt"}, content),
       {{"one.txt", ""}, {".two", "name refused"}, {"three.txt", ""}}},
      {"cut off in the second file", in, second_half.substr(0, second_half.size() * 3 / 4),
       {{"first.bin", ""}, {"second.bin", "body cut off"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.uploads.clear();
    server.EnableUpload(c.upload_folder, c.upload_folder.empty() ? 0 : 1);
    // Sending is shut down after the request: the body cut off ends there, the others are
    // answered as usual.
    server.RunClient([&] {
      int fd = ConnectTo(server.port());
      SendAll(fd, c.request);
      shutdown(fd, SHUT_WR);
      ReadToEnd(fd);
      close(fd);
    });
    ASSERT_TRUE(server.PumpUntil([&] { return !recorder.uploads.empty(); }));
    ASSERT_EQ(recorder.uploads.size(), c.reports.size());
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const Upload& u = recorder.uploads[i];
      const Report& want = c.reports[i];
      EXPECT_EQ(u.client, "127.0.0.1");
      EXPECT_EQ(u.file_name, want.name);
      EXPECT_EQ(u.failure, want.failure);
      EXPECT_EQ(u.error, want.error);
      if (want.failure.empty()) {
        EXPECT_EQ(u.stored_path, in + "/" + want.name);
        EXPECT_EQ(u.bytes, static_cast<int64_t>(content.size()));
        EXPECT_EQ(ReadFile(u.stored_path), content);
      } else {
        EXPECT_EQ(u.stored_path, "");
        EXPECT_TRUE(want.name.empty() || !FileExists(in + "/" + want.name));
      }
    }
  }
  EXPECT_FALSE(FileExists(in + "/crlf.txt"));
  // A body on another method is no upload: answered 501 and not reported as one.
  recorder.uploads.clear();
  recorder.exchanges.clear();
  server.EnableUpload(in);
  EXPECT_EQ(server.Get("PUT /f2.htm HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").status_line.substr(9, 3), "501");
  WaitForExchanges(1);
  EXPECT_TRUE(recorder.uploads.empty());
}

}  // namespace
