// Response assembly: the buffer's growth rule and number headers on the response buffer
// alone, the shape of an error answer from an exchange, and redirect URLs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/resource_strings.h"
#include "http/exchange.h"
#include "http/url_mapping.h"
#include "tests/unit/exchange_driver.h"

namespace {

std::string Written(const ResponseBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.buffer.data()), static_cast<size_t>(b.out_length));
}

// The answer of an exchange served as host `host` to `request`.
std::string Answer(const char* host, const std::string& request, int32_t* status_id = nullptr) {
  wyrtest::FixedSettings settings;
  settings.value.host_name = host;
  settings.value.shared_folder = "/srv/share-that-is-not-there";
  Exchange exchange(settings);
  wyrtest::Feed(exchange, request, request.size());
  std::string answer = wyrtest::ReadAnswer(exchange);
  if (status_id != nullptr) *status_id = exchange.request().status_id;
  return answer;
}

TEST(AppendText, GrowsInWholeStepsCountedFromTheFill) {
  struct Step {
    size_t append;
    size_t size_after;
  };
  const Step steps[] = {
      {9, 1024},     // the first append to an empty buffer grows it to 1024
      {1015, 1024},  // fits exactly: no growth
      {1, 2048},     // one byte more: 1024 + (0 + 1) * 1024
      {0, 2048},     // an empty text appends nothing
      {1023, 2048},  // fills it exactly
      {2500, 5120},  // 2048 + (2 + 1) * 1024
  };
  ResponseBuffer c;
  for (const Step& s : steps) {
    size_t before = static_cast<size_t>(c.out_length);
    c.AppendText(std::string(s.append, 'x'));
    EXPECT_EQ(static_cast<size_t>(c.out_length), before + s.append);
    EXPECT_EQ(c.buffer.size(), s.size_after) << "after appending " << s.append;
  }
  // The example of the growth rule: 2500 bytes onto 100 in 1024 gives 100 + 3 * 1024.
  ResponseBuffer d;
  d.AppendText(std::string(100, 'y'));
  d.AppendText(std::string(2500, 'z'));
  EXPECT_EQ(d.buffer.size(), 100u + 3 * 1024);
  EXPECT_EQ(Written(d), std::string(100, 'y') + std::string(2500, 'z'));
}

TEST(WriteNumberHeader, WritesDecimalWithoutPadding) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "N: 0\r\n"}, {4294967296, "N: 4294967296\r\n"}, {-42, "N: -42\r\n"},
      {INT64_MAX, "N: 9223372036854775807\r\n"}, {INT64_MIN, "N: -9223372036854775808\r\n"}};
  for (const auto& [value, text] : cases) {
    ResponseBuffer c;
    c.WriteNumberHeader("N", value);
    EXPECT_EQ(Written(c), text);
  }
}

TEST(WriteErrorResponse, IsExactlyFourLines) {
  int32_t status_id = 0;
  std::string text = Answer("pc1", "GET /missing HTTP/1.0\r\n\r\n", &status_id);
  ASSERT_EQ(text.substr(0, 27), "HTTP/1.0 404 Not Found\r\nSer");
  EXPECT_EQ(status_id, STR_STATUS_404);
  // Status, Server, Date (29 characters), empty line.
  EXPECT_EQ(text.size(), std::string("HTTP/1.0 404 Not Found\r\nServer: pc1\r\nDate: \r\n\r\n").size() + 29);
  EXPECT_EQ(text.substr(24, 13), "Server: pc1\r\n");
  EXPECT_EQ(text.substr(37, 6), "Date: ");
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");

  const std::string anonymous = Answer("", "PUT / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(anonymous.find("Server:"), std::string::npos);
  EXPECT_EQ(anonymous.substr(0, 36), "HTTP/1.0 501 Not Implemented\r\nDate: ");

  ResponseBuffer missing;
  missing.WriteStatusLine(ResourceView(116), "pc1");  // not in the table: nothing after "HTTP/1.0 "
  EXPECT_EQ(Written(missing).substr(0, 11), "HTTP/1.0 \r\n");
}

TEST(PathToUrl, BuildsTheLocationFromHostAndPort) {
  struct Case {
    int port;
    const char* host_header;  // nullptr: none sent
    const char* path;
    const char* url;
  } cases[] = {
      {8080, nullptr, "/srv/share/my docs/index.html", "http://pc1:8080/my docs/index.html"},
      {80, nullptr, "/srv/share/my docs/index.html", "http://pc1/my docs/index.html"},
      {8080, "files.example:9000", "/srv/share/a/index.htm", "http://files.example:9000/a/index.htm"},
      {8080, "192.0.2.7", "/srv/share/a/index.htm", "http://192.0.2.7/a/index.htm"},
      {8080, "[2001:db8::1]:81", "/srv/share/x/default.htm", "http://[2001:db8::1]:81/x/default.htm"},
      {8080, "evil.example/path", "/srv/share/a/index.htm", "http://pc1:8080/a/index.htm"},
      {8080, "a b", "/srv/share/a/index.htm", "http://pc1:8080/a/index.htm"},
      {8080, "host:99999999", "/srv/share/a/index.htm", "http://pc1:8080/a/index.htm"},
      {8080, "", "/srv/share/a/index.htm", "http://pc1:8080/a/index.htm"},
      // Names that would break the header or the link are encoded; spaces stay.
      {8080, nullptr, "/srv/share/we\r\nird#%?/index.htm", "http://pc1:8080/we%0D%0Aird%23%25%3F/index.htm"},
  };
  for (const auto& k : cases) {
    ServerSettings settings;
    settings.host_name = "pc1";
    settings.port = k.port;
    std::string path = k.path;
    PathToUrl(path, "/srv/share", k.host_header ? k.host_header : "", settings);
    EXPECT_EQ(path, k.url) << k.path << " with Host " << (k.host_header ? k.host_header : "(none)");
  }
}

TEST(SplitLastComponent, CutsAtTheLastSeparator) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/srv/share/a.txt", "/srv/share", "/a.txt"},
      {"/srv/share/", "/srv/share", "/"},
      {"name", "", "name"},
      {"/", "", "/"},
  };
  for (const auto& [in, kept, tail] : cases) {
    std::string path = in;
    EXPECT_EQ(SplitLastComponent(path), tail);
    EXPECT_EQ(path, kept);
  }
}

}  // namespace
