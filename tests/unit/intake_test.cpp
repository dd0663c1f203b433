// The connection's intake (TakeReceived, what its read notification does after the receive),
// on a connection without a socket: a request handed over in receives of any size is
// answered exactly as when it comes in one receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "http/request_socket.h"
#include "response/resource_strings.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

struct Answer {
  ConnectionState state;
  int32_t status_id;
  std::string response;  // without its Date line
  bool input_may_follow;
};

// Hands `input` to a fresh connection in receives of at most `size` bytes, as long as it
// reads; the area it receives into is the one the read notification would use.
Answer Take(const std::shared_ptr<CWyrServer>& server, const std::string& input, size_t size) {
  CRequestSocket c(server);
  size_t offset = 0;
  while (offset < input.size() && c.reader.state != StateDone) {
    std::vector<uint8_t>& area = c.ReceiveArea();
    const size_t n = std::min({size, input.size() - offset, area.size()});
    memcpy(area.data(), input.data() + offset, n);
    offset += n;
    c.TakeReceived(static_cast<int>(n));
  }
  std::string response(reinterpret_cast<const char*>(c.response.buffer.data()),
                       static_cast<size_t>(c.response.out_length));
  const size_t date = response.find("\r\nDate: ");
  if (date != std::string::npos) response.erase(date, response.find("\r\n", date + 2) - date);
  return {c.reader.state, c.request ? c.request->status_id : 0, response, c.input_may_follow};
}

TEST(Intake, AnyReceiveSizesGiveTheAnswerOfOne) {
  wyrtest::TempDir share;
  share.Write("a.txt", "hello\n");
  wyr_server_params params{};
  params.port = 8080;
  snprintf(params.shared_folder, sizeof params.shared_folder, "%s", share.path().c_str());
  auto server = std::make_shared<CWyrServer>(params);
  server->host_name = "host";

  struct Case {
    const char* label;
    std::string input;
    int32_t status_id;
    bool input_may_follow;
  } cases[] = {
      {"file", "GET /a.txt HTTP/1.0\r\nHost: x\r\n\r\n", STR_STATUS_200, false},
      {"bare line feeds", "get /a.txt HTTP/1.0\nRange: bytes=1-2\n\n", STR_STATUS_206, false},
      {"missing", "GET /b.txt HTTP/1.0\r\n\r\n", STR_STATUS_404, false},
      {"empty line first", "\r\nGET /a.txt HTTP/1.0\r\n\r\n", STR_STATUS_501, true},
      {"bytes behind the head", "HEAD /a.txt HTTP/1.0\r\n\r\nGET", STR_STATUS_200, true},
      {"line too long", "GET /" + std::string(kMaxLineLength, 'a') + " HTTP/1.0\r\n\r\n", STR_STATUS_400, true},
      {"upload while uploads are off",
       "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 9\r\n\r\n--b\r\n",
       STR_STATUS_200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer whole = Take(server, c.input, c.input.size());
    EXPECT_EQ(whole.state, StateDone);
    EXPECT_EQ(whole.status_id, c.status_id);
    EXPECT_EQ(whole.input_may_follow, c.input_may_follow);
    for (size_t size : {size_t{1}, size_t{2}, size_t{7}, size_t{100}}) {
      const Answer cut = Take(server, c.input, size);
      EXPECT_EQ(cut.state, whole.state) << size;
      EXPECT_EQ(cut.response, whole.response) << size;
    }
  }
}

}  // namespace
