// Request line and header parsing, Content-Length and URL decoding, driven on a connection
// object that has no socket.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "http/request_socket.h"
#include "server/wyr_server.h"

namespace {

std::unique_ptr<CRequestSocket> Connection() {
  wyr_server_params params{};
  params.port = 8080;
  strcpy(params.shared_folder, "/srv/share");
  auto connection = std::make_unique<CRequestSocket>(std::make_shared<CWyrServer>(params));
  connection->request = std::make_unique<CRequest>();
  return connection;
}

// Feeds `lines` through HandleLine the way the connection does.
std::unique_ptr<CRequestSocket> Parse(std::initializer_list<std::string> lines) {
  auto c = Connection();
  for (const std::string& text : lines) {
    c->line = text;
    c->HandleLine();
    EXPECT_TRUE(c->line.empty());
  }
  return c;
}

struct RequestLineCase {
  std::string line, method, url, version;
  int exec_kind;
};

TEST(RequestLine, IsSplitIntoMethodUrlAndVersion) {
  const RequestLineCase cases[] = {
      {"GET /a%20b.txt HTTP/1.0", "GET", "/a b.txt", "HTTP/1.0", 0},
      {"GET /index.htm?x=1 HTTP/1.0", "GET", "/index.htm", "HTTP/1.0", 1},
      {"GET  /docs/  HTTP/1.1", "GET", "/docs/", "HTTP/1.1", 0},
      {"GET /docs HTTP/1.1  ", "GET", "/docs", "HTTP/1.1  ", 0},  // trailing blanks of the version stay
      {"GET /only-path", "GET", "/only-path", "", 0},
      {"GET /only-path   ", "GET", "/only-path", "", 0},
      {"get /lower HTTP/1.0", "get", "/lower", "HTTP/1.0", 0},
      {"GET", "", "", "", 0},  // one word: nothing stored
      {"GET /a%2fb", "GET", "/a/b", "", 0},
      {"GET /a%2Fb", "GET", "/a/b", "", 0},
      {"GET /a%3fb HTTP/1.0", "GET", "/a?b", "HTTP/1.0", 0},  // decoded after the split at "?"
      {"GET /%2541", "GET", "/%41", "", 0},                  // a decoded "%" is not decoded again
      {"GET /x?%00 HTTP/1.0", "GET", "/x", "HTTP/1.0", 1},
  };
  for (const auto& c : cases) {
    auto s = Parse({c.line});
    SCOPED_TRACE(c.line);
    EXPECT_EQ(s->request->method, c.method);
    EXPECT_EQ(s->request->url, c.url);
    EXPECT_EQ(s->request->version, c.version);
    EXPECT_EQ(s->request->exec_kind, c.exec_kind);
    EXPECT_EQ(s->state, StateHeaders);  // whatever the line looked like
  }
}

TEST(HeaderLines, AreStoredUnderLowerCaseNames) {
  auto s = Parse({"GET / HTTP/1.0", "Content-Type:text/plain", "X-Trail: kept   ", "no colon here",
                  "HOST: first", "host:  second", "Odd Name : v"});
  const CRequest& r = *s->request;
  EXPECT_EQ(r.HeaderValue("content-type"), "text/plain");
  EXPECT_EQ(r.HeaderValue("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r.HeaderValue("x-trail"), "kept   ");
  EXPECT_EQ(r.HeaderValue("Host"), "second");  // the later line wins, in any case
  EXPECT_EQ(r.HeaderValue("odd name "), "v");   // blanks around the name are kept
  EXPECT_EQ(r.HeaderValue("odd name"), "");
  EXPECT_EQ(r.headers.size(), 4u);
}

TEST(ContentLength, ReadsLikeStrtolIn64Bits) {
  struct Case {
    const char* header;  // nullptr: no header at all
    bool present;
    int64_t value;
  } cases[] = {
      {nullptr, false, 0},
      {"Content-Length:", false, 0},
      {"Content-Length:    42", true, 42},
      {"content-length: 12abc", true, 12},
      {"CONTENT-LENGTH: abc", true, 0},
      {"Content-Length: -5", true, -5},
      {"Content-Length: +7", true, 7},
      {"Content-Length: 4294967296", true, 4294967296},
      {"Content-Length: 99999999999999999999999", true, INT64_MAX},
      {"Content-Length: -99999999999999999999999", true, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    auto s = c.header ? Parse({"POST / HTTP/1.0", c.header}) : Parse({"POST / HTTP/1.0"});
    EXPECT_EQ(s->FindContentLength(), c.present);
    EXPECT_EQ(s->request->content_length, c.value);
  }
}

TEST(DecodeUrl, FollowsTheEscapeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plain", "/plain"},
      {"/a%20b", "/a b"},
      {"%%41", "%41"},      // a doubled percent sign becomes one, not looked at again
      {"%25%41", "%A"},
      {"/%e2%82%ac", "/\xe2\x82\xac"},
      {"/%2e%2e%2f", "/../"},
      {"/end%", "/end%"},   // too short for an escape: kept
      {"/end%4", "/end%4"},
      {"%zz", std::string(1, static_cast<char>((16 * ('Z' - 65 + 10) + ('Z' - 65 + 10)) & 0xFF))},
      {"/nul%00x", std::string("/nul\0x", 6)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DecodeUrl(in), out) << in;
}

TEST(ExtractLine, DropsCarriageReturnsAndKeepsPartialLines) {
  auto c = Connection();
  const char text[] = "GET / HT\r";
  memcpy(c->response.buffer.data(), text, sizeof text - 1);
  int position = 0;
  EXPECT_FALSE(c->ExtractLine(sizeof text - 1, position));
  EXPECT_EQ(c->line, "GET / HT");
  const char rest[] = "TP/1.0\n\r\n";
  memcpy(c->response.buffer.data(), rest, sizeof rest - 1);
  position = 0;
  EXPECT_TRUE(c->ExtractLine(sizeof rest - 1, position));
  EXPECT_EQ(c->line, "GET / HTTP/1.0");
  EXPECT_EQ(position, 7);
  c->line.clear();
  EXPECT_TRUE(c->ExtractLine(sizeof rest - 1, position));
  EXPECT_EQ(c->line, "");
}

TEST(ExtractLine, RefusesOverlongLinesAndHeads) {
  auto c = Connection();
  std::fill(c->response.buffer.begin(), c->response.buffer.end(), 'a');
  int rounds = 0;
  while (!c->head_too_large && rounds < 100) {
    int position = 0;
    c->ExtractLine(static_cast<int>(c->response.buffer.size()), position);
    ++rounds;
  }
  EXPECT_TRUE(c->head_too_large);
  EXPECT_LE(c->line.size(), kMaxLineLength);

  auto d = Connection();
  std::fill(d->response.buffer.begin(), d->response.buffer.end(), 'a');
  for (size_t i = 99; i < d->response.buffer.size(); i += 100) d->response.buffer[i] = '\n';  // short lines, long head
  rounds = 0;
  while (!d->head_too_large && rounds < 100) {
    int position = 0;
    while (d->ExtractLine(static_cast<int>(d->response.buffer.size()), position)) d->line.clear();
    ++rounds;
  }
  EXPECT_TRUE(d->head_too_large);
  EXPECT_LE(d->head_length, kMaxHeadLength + 1);
}

}  // namespace
