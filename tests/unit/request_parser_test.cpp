// The request reader alone, without a connection or a socket: request line and header
// parsing, Content-Length and URL decoding, line cutting within the limits, and Consume over
// a head cut into receives anywhere.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Reading {
  RequestReader reader;
  CRequest request;
};

// Feeds `lines` through HandleLine the way Consume does.
std::unique_ptr<Reading> Parse(std::initializer_list<std::string> lines) {
  auto c = std::make_unique<Reading>();
  for (const std::string& text : lines) {
    c->reader.line = text;
    c->reader.HandleLine(c->request);
    EXPECT_TRUE(c->reader.line.empty());
  }
  return c;
}

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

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
    EXPECT_EQ(s->request.method, c.method);
    EXPECT_EQ(s->request.url, c.url);
    EXPECT_EQ(s->request.version, c.version);
    EXPECT_EQ(s->request.exec_kind, c.exec_kind);
    EXPECT_EQ(s->reader.stage(), RequestReader::Stage::kHeaders);  // whatever the line looked like
  }
}

TEST(HeaderLines, AreStoredUnderLowerCaseNames) {
  auto s = Parse({"GET / HTTP/1.0", "Content-Type:text/plain", "X-Trail: kept   ", "no colon here",
                  "HOST: first", "host:  second", "Odd Name : v"});
  const CRequest& r = s->request;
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
    EXPECT_EQ(RequestReader::FindContentLength(s->request), c.present);
    EXPECT_EQ(s->request.content_length, c.value);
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
  RequestReader r;
  const std::vector<uint8_t> text = Bytes("GET / HT\r");
  size_t position = 0;
  EXPECT_FALSE(r.ExtractLine(text.data(), text.size(), position));
  EXPECT_EQ(r.line, "GET / HT");
  const std::vector<uint8_t> rest = Bytes("TP/1.0\n\r\n");
  position = 0;
  EXPECT_TRUE(r.ExtractLine(rest.data(), rest.size(), position));
  EXPECT_EQ(r.line, "GET / HTTP/1.0");
  EXPECT_EQ(position, 7u);
  r.line.clear();
  EXPECT_TRUE(r.ExtractLine(rest.data(), rest.size(), position));
  EXPECT_EQ(r.line, "");
}

TEST(ExtractLine, RefusesOverlongLinesAndHeads) {
  RequestReader c;
  std::vector<uint8_t> receive(1024, 'a');
  int rounds = 0;
  while (!c.head_too_large && rounds < 100) {
    size_t position = 0;
    c.ExtractLine(receive.data(), receive.size(), position);
    ++rounds;
  }
  EXPECT_TRUE(c.head_too_large);
  EXPECT_LE(c.line.size(), kMaxLineLength);

  RequestReader d;
  for (size_t i = 99; i < receive.size(); i += 100) receive[i] = '\n';  // short lines, long head
  rounds = 0;
  while (!d.head_too_large && rounds < 100) {
    size_t position = 0;
    while (d.ExtractLine(receive.data(), receive.size(), position)) d.line.clear();
    ++rounds;
  }
  EXPECT_TRUE(d.head_too_large);
  EXPECT_LE(d.head_length, kMaxHeadLength + 1);
}

// The head in two receives cut at every place reads as in one, and Consume takes exactly the
// head's bytes: the body's start stays for the caller.
TEST(Consume, TakesTheHeadWhereverTheReceivesAreCut) {
  const std::string head = "POST /up%20load?x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\nX: a\r\r\n\r\n";
  const std::string input = head + "hello";
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    Reading c;
    const std::vector<uint8_t> first = Bytes(std::string_view(input).substr(0, cut));
    const std::vector<uint8_t> second = Bytes(std::string_view(input).substr(cut));
    size_t taken = c.reader.Consume(first.data(), first.size(), c.request);  // where the body starts
    if (c.reader.stage() != RequestReader::Stage::kEnded) {
      EXPECT_EQ(taken, first.size());
      taken += c.reader.Consume(second.data(), second.size(), c.request);
    }
    ASSERT_EQ(c.reader.stage(), RequestReader::Stage::kEnded);
    EXPECT_EQ(taken, head.size());
    EXPECT_EQ(c.request.method, "POST");
    EXPECT_EQ(c.request.url, "/up load");
    EXPECT_EQ(c.request.exec_kind, kExecQuery);
    EXPECT_EQ(c.request.HeaderValue("x"), "a");
    EXPECT_TRUE(RequestReader::FindContentLength(c.request));
    EXPECT_EQ(c.request.content_length, 5);
    EXPECT_EQ(c.reader.head_length, head.size());
  }
}

}  // namespace
