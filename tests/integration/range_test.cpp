// Byte ranges over a real socket: every form of a Range header and what it is answered with
// (206 and its Content-Range, 416, or the whole file), If-Range both ways, the head's exact
// bytes, a part streamed after the head, and the last bytes of a sparse 4 GiB file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "api/module_state.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;

constexpr int64_t kFileTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr int64_t kHugeSize = 4294967296;  // 4 GiB
const std::string kTail = "tail!\n";       // the last bytes of the 4 GiB file

class RangeTest : public ::testing::Test {
 protected:
  RangeTest() : server(dir.path()) {
    data = RandomBytes(100000, 7);  // larger than what goes out with the head
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"data.bin", data},
                                        {"small.txt", "0123456789"},
                                        {"empty.txt", ""}}) {
      std::string path = dir.Write(name, content);
      timeval times[2] = {{kFileTime, 0}, {kFileTime, 0}};
      utimes(path.c_str(), times);
    }
    dir.MakeFolder("folder");
    // Sparse: only its last page holds data, so nothing near 4 GiB is ever written or sent.
    int fd = open((dir.path() + "/huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, kHugeSize), 0);
    EXPECT_EQ(pwrite(fd, kTail.data(), kTail.size(), kHugeSize - static_cast<int64_t>(kTail.size())),
              static_cast<ssize_t>(kTail.size()));
    close(fd);
    host = g_server->host_name;
  }

  // Bytes [first, first + length) of a file of the shared folder.
  std::string Slice(const std::string& name, int64_t first, int64_t length) const {
    std::string out(static_cast<size_t>(length), '\0');
    int fd = open((dir.path() + "/" + name).c_str(), O_RDONLY);
    ssize_t n = pread(fd, out.data(), out.size(), first);
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  TempDir dir;
  TestServer server;
  std::string data;
  std::string host;
};

TEST_F(RangeTest, EachFormIsAnsweredWithItsStatusContentRangeAndBytes) {
  const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::string request;        // request line and headers, without the empty line
    std::string status;         // after "HTTP/1.0 "
    std::string content_range;  // "" : no Content-Range line
    int64_t first;              // the body: these bytes of the target (none when length is 0)
    int64_t length;
  } cases[] = {
      // The three forms; an end past the last byte is the last byte.
      {"GET /data.bin HTTP/1.0\r\nRange: bytes=100-199", "206 Partial Content", "bytes 100-199/100000", 100, 100},
      {"GET /data.bin HTTP/1.0\r\nRange: bytes=1000-70999", "206 Partial Content", "bytes 1000-70999/100000", 1000, 70000},
      {"GET /data.bin HTTP/1.0\r\nRange: bytes=99000-", "206 Partial Content", "bytes 99000-99999/100000", 99000, 1000},
      {"GET /data.bin HTTP/1.0\r\nRange: bytes=0-", "206 Partial Content", "bytes 0-99999/100000", 0, 100000},
      {"GET /data.bin HTTP/1.0\r\nRange: bytes=-500", "206 Partial Content", "bytes 99500-99999/100000", 99500, 500},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=-50", "206 Partial Content", "bytes 0-9/10", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=5-1000", "206 Partial Content", "bytes 5-9/10", 5, 5},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=9-9", "206 Partial Content", "bytes 9-9/10", 9, 1},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=0-99999999999999999999999", "206 Partial Content", "bytes 0-9/10", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nrange: Bytes= 2 - 4 ", "206 Partial Content", "bytes 2-4/10", 2, 3},
      // Nothing of the file can be named.
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=10-", "416 Range Not Satisfiable", "bytes */10", 0, 0},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=11-20", "416 Range Not Satisfiable", "bytes */10", 0, 0},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=-0", "416 Range Not Satisfiable", "bytes */10", 0, 0},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=99999999999999999999999-", "416 Range Not Satisfiable", "bytes */10", 0, 0},
      {"GET /empty.txt HTTP/1.0\r\nRange: bytes=0-", "416 Range Not Satisfiable", "bytes */0", 0, 0},
      {"GET /empty.txt HTTP/1.0\r\nRange: bytes=-5", "200 OK", "", 0, 0},
      // Several ranges, malformed values and other units: the whole file.
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=0-1,4-5", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=5-3", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=-", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=1-2x", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=+1-2", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes 1-2", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: items=1-2", "200 OK", "", 0, 10},
      // If-Range: a date in any of the three layouts that is the Last-Modified to the second.
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=2-4\r\nIf-Range: " + modified, "206 Partial Content", "bytes 2-4/10", 2, 3},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=2-4\r\nIf-Range: Tuesday, 14-Nov-23 22:13:20 GMT", "206 Partial Content",
       "bytes 2-4/10", 2, 3},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=2-4\r\nIf-Range: Tue, 14 Nov 2023 22:13:19 GMT", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=2-4\r\nIf-Range: Tue, 14 Nov 2023 22:13:21 GMT", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=2-4\r\nIf-Range: \"an-etag\"", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=2-4\r\nIf-Range:", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=20-\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT", "200 OK", "", 0, 10},
      {"GET /small.txt HTTP/1.0\r\nIf-Range: " + modified, "200 OK", "", 0, 10},
      // The checks before a range: 304, and HEAD keeps the whole file's head.
      {"GET /small.txt HTTP/1.0\r\nRange: bytes=2-4\r\nIf-Modified-Since: " + modified, "304 Not Modified", "", 0, 0},
      {"HEAD /small.txt HTTP/1.0\r\nRange: bytes=2-4", "200 OK", "", 0, 0},
      // The last bytes of a 4 GiB file, beyond any 32-bit offset.
      {"GET /huge.bin HTTP/1.0\r\nRange: bytes=-6", "206 Partial Content", "bytes 4294967290-4294967295/4294967296",
       kHugeSize - 6, 6},
      {"GET /huge.bin HTTP/1.0\r\nRange: bytes=4294967000-", "206 Partial Content",
       "bytes 4294967000-4294967295/4294967296", 4294967000, 296},
      {"GET /huge.bin HTTP/1.0\r\nRange: bytes=4294967296-", "416 Range Not Satisfiable", "bytes */4294967296", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Response r = server.Get(c.request + "\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 " + c.status);
    EXPECT_EQ(r.HasHeader("Content-Range"), !c.content_range.empty());
    EXPECT_EQ(r.Header("Content-Range"), c.content_range);
    size_t name_at = c.request.find('/') + 1;
    EXPECT_EQ(r.body, Slice(c.request.substr(name_at, c.request.find(" HTTP") - name_at), c.first, c.length));
    if (c.status.starts_with("206")) {
      EXPECT_EQ(r.Header("Content-length"), std::to_string(c.length));
    }
  }
  // A folder's listing has no ranges.
  Response listing = server.Get("GET /folder/ HTTP/1.0\r\nRange: bytes=0-3\r\n\r\n");
  EXPECT_EQ(listing.status_line, "HTTP/1.0 200 OK");
  EXPECT_FALSE(listing.HasHeader("Content-Range"));
  EXPECT_FALSE(listing.HasHeader("Accept-Ranges"));
}

TEST_F(RangeTest, HeadsAreExact) {
  Response part = server.Get("GET /small.txt HTTP/1.0\r\nRange: bytes=3-5\r\n\r\n");
  EXPECT_EQ(part.raw, "HTTP/1.0 206 Partial Content\r\nServer: " + host + "\r\nDate: " + part.Header("Date") +
                          "\r\nContent-type: text/plain; charset=utf-8\r\nContent-length: 3\r\nContent-Range: bytes 3-5/10\r\n"
                          "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nAccept-Ranges: bytes\r\n\r\n345");
  Response refused = server.Get("GET /small.txt HTTP/1.0\r\nRange: bytes=10-\r\n\r\n");
  EXPECT_EQ(refused.raw, "HTTP/1.0 416 Range Not Satisfiable\r\nServer: " + host + "\r\nDate: " +
                             refused.Header("Date") + "\r\nContent-Range: bytes */10\r\n\r\n");
  // The whole file's head says that ranges may be asked for, for HEAD as for GET.
  for (const char* method : {"GET", "HEAD"}) {
    Response whole = server.Get(std::string(method) + " /small.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(whole.headers.back(), (std::pair<std::string, std::string>{"Accept-Ranges", "bytes"})) << method;
  }
}

}  // namespace
