// A folder's archive over real sockets: the answer to FOLDER/.zip (its head for GET, HEAD
// and the page's button, the root's named after the shared folder) while every other hidden
// name is answered as before; other clients served while an archive streams; a client that
// leaves mid-archive leaves no descriptor behind; a file the server may not read cuts the
// archive off.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "archive/crc32.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_reader.h"

namespace {

using namespace wyrtest;

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() : server(dir.path() + "/share") {
    dir.Write("share/a.txt", "hello\n");
    dir.Write("share/Summer 2026/IMG_1.jpg", RandomBytes(100000, 3));
    dir.Write("share/.hidden/x.txt", "hidden");
    dir.Write("share/lone/.zip", "a file of that name");
  }
  void SetUp() override {
    if (!ArchiveBuiltIn()) GTEST_SKIP() << "built without a CRC-32 library";
  }

  TempDir dir;
  TestServer server;
};

TEST_F(ArchiveTest, FolderUrlFollowedByZipAnswersWithTheArchive) {
  struct Case {
    const char* request;
    const char* name;  // the disposition's file name
    std::vector<std::string> entries;  // empty for HEAD
  } cases[] = {
      {"GET /.zip HTTP/1.0\r\n\r\n", "share.zip",
       {"share/", "share/lone/", "share/Summer 2026/", "share/Summer 2026/IMG_1.jpg", "share/a.txt"}},
      {"GET /Summer%202026/.zip HTTP/1.0\r\n\r\n", "Summer 2026.zip", {"Summer 2026/", "Summer 2026/IMG_1.jpg"}},
      // The page's button: a form with nothing to send adds an empty query.
      {"GET /Summer%202026/.zip? HTTP/1.1\r\nHost: x\r\n\r\n", "Summer 2026.zip", {"Summer 2026/", "Summer 2026/IMG_1.jpg"}},
      {"GET /lone/.zip HTTP/1.0\r\n\r\n", "lone.zip", {"lone/"}},  // a hidden file of the name stays hidden
      {"HEAD /Summer%202026/.zip HTTP/1.0\r\n\r\n", "Summer 2026.zip", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Response r = server.Get(c.request);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.Header("Content-type"), "application/zip");
    EXPECT_EQ(r.Header("Content-Disposition").find(std::string("filename=\"") + c.name + "\""), 12u);
    EXPECT_FALSE(r.HasHeader("Content-length"));  // the length is known only at the end
    if (c.entries.empty()) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    const ZipRead read = ReadZip(dir.Write("got.zip", r.body));
    EXPECT_EQ(read.error, "");
    std::vector<std::string> names;
    for (const auto& e : read.entries) names.push_back(e.name);
    EXPECT_EQ(names, c.entries);
  }
}

TEST_F(ArchiveTest, OtherUrlsEndingInZipAreAnsweredAsBefore) {
  struct Case {
    const char* target;
    const char* status;
    const char* body;
  } cases[] = {
      {"/.hidden/.zip", "404 Not Found", ""},  // below a hidden folder: nothing there
      {"/missing/.zip", "404 Not Found", ""},
      {"/lone/.zip/", "403 Forbidden", ""},  // the hidden file itself
      {"/a.txt/.zip", "200 OK", "hello\n"},  // a URL below a file names the file
      {"/.zipped", "404 Not Found", ""},
      {"/Summer%202026/x.zip", "404 Not Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = server.Get("GET " + std::string(c.target) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, std::string("HTTP/1.0 ") + c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// The archive goes out a piece per turn of the loop: a client asking for a small file while
// another reads an archive as fast as it can is answered before that archive ends.
TEST_F(ArchiveTest, OtherClientsAreServedWhileAnArchiveStreams) {
  const std::string big = dir.Write("share/big/sparse.bin", "");
  ASSERT_EQ(truncate(big.c_str(), 512LL << 20), 0);
  std::atomic<int64_t> archive_bytes{0};
  std::atomic<bool> archive_done{false};
  std::atomic<int64_t> bytes_when_answered{-1};
  server.RunClient([&] {
    std::thread reader([&] {
      const int fd = ConnectTo(server.port());
      SendAll(fd, "GET /big/.zip HTTP/1.0\r\n\r\n");
      std::vector<char> chunk(1 << 20);
      for (ssize_t n; (n = Receive(fd, chunk.data(), chunk.size())) > 0;) archive_bytes += n;
      close(fd);
      archive_done = true;
    });
    while (archive_bytes < (4 << 20) && !archive_done) std::this_thread::yield();
    const int fd = ConnectTo(server.port());
    SendAll(fd, "GET /a.txt HTTP/1.0\r\n\r\n");
    const Response r = ParseResponse(ReadToEnd(fd));
    close(fd);
    bytes_when_answered = archive_done ? -1 : archive_bytes.load();
    EXPECT_EQ(r.body, "hello\n");
    reader.join();
  });
  EXPECT_GT(archive_bytes, 512LL << 20);
  EXPECT_GE(bytes_when_answered, 0) << "the small file waited for the whole archive";
}

TEST_F(ArchiveTest, ClientThatLeavesMidArchiveHoldsNothing) {
  for (int i = 0; i < 300; ++i) dir.Write("share/many/sub/f" + std::to_string(i) + ".bin", RandomBytes(20000, i));
  const int baseline = CountOpenDescriptors();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const int fd = ConnectTo(server.port(), 4096);
    ASSERT_TRUE(SendAll(fd, "GET /many/.zip HTTP/1.0\r\n\r\n"));
    char first[65536];
    server.RunClient([&] { EXPECT_GT(Receive(fd, first, sizeof first, MSG_WAITALL), 0); });
    // The folder levels, the file at hand and the socket are open now.
    EXPECT_GE(CountOpenDescriptors(), baseline + 3);
    if (reset) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
    EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline; }, 10000))
        << CountOpenDescriptors() << " open, " << baseline << " before";
  }
}

TEST(ArchiveOfAFileThatCannotBeRead, IsCutOff) {
  if (!ArchiveBuiltIn()) GTEST_SKIP() << "built without a CRC-32 library";
  TempDir dir;
  dir.Write("share/a.txt", "a");
  const std::string locked = dir.Write("share/b-locked.txt", "b");
  dir.Write("share/c.txt", "c");
  std::vector<std::string> run_through;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    run_through = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  HostProcess host({.folder = dir.path() + "/share", .run_through = run_through});
  ASSERT_TRUE(host.WaitUntilListening());
  const int fd = ConnectTo(host.port());
  ASSERT_TRUE(SendAll(fd, "GET /.zip HTTP/1.0\r\n\r\n"));
  const Response r = ParseResponse(ReadToEnd(fd));
  close(fd);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_NE(r.body.find("share/a.txt"), std::string::npos);
  EXPECT_EQ(r.body.find("c.txt"), std::string::npos) << "the archive went on past the file";
  EXPECT_EQ(r.body.find("PK\x05\x06"), std::string::npos) << "the archive has an end record";
  EXPECT_NE(ReadZip(dir.Write("got.zip", r.body)).error, "");
}

}  // namespace
