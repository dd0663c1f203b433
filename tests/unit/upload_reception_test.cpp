// Tests of the upload reception on a connection without a socket: the boundary parameter,
// and the same body handed over in receives cut at every place, as the connection's reading
// would hand it, which must always store exactly the part's content and nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/request_socket.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;
using namespace std::string_literals;

struct BoundaryCase {
  std::string content_type;
  std::string boundary;
};

TEST(GetBoundary, TakesTheFirstBoundaryParameterWithoutItsQuotes) {
  const BoundaryCase cases[] = {
      {"multipart/form-data; boundary=AaB03x", "AaB03x"},
      {"multipart/form-data; BOUNDARY=AaB03x", "AaB03x"},
      {"multipart/form-data; Boundary=AaB03x", "AaB03x"},
      {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
      {"multipart/form-data;charset=utf-8;;boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b\"", "a b"},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=\"ab", "\"ab"},
      {"multipart/form-data; boundary=  ab c \t", "ab c"},
      {"multipart/form-data; boundary=one; boundary=two", "one"},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; charset=utf-8", ""},
      {"", ""},
  };
  for (const BoundaryCase& c : cases) {
    EXPECT_EQ(CRequestSocket::GetBoundary(c.content_type), c.boundary) << c.content_type;
  }
}

const std::string kBoundary = "----WebKitFormBoundaryAaB03x";

// Content with everything that could pass for a line break or a delimiter line's start.
const std::string kContent =
    "\r\n--\r\n------WebKitFormBoundaryAaB03\r\n\r\r\n\n\r\r--" + kBoundary.substr(0, 10) + "\n" +
    "plain text line\r\n" + std::string(40, '-') + "\r\x00\xff--"s + "\r\n\r\n" + kBoundary.substr(2) + "x\r";

// A body as a browser sends it: the file part, the submit button's field, the closing line.
std::string BrowserBody(const std::string& name, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"submit\"\r\n\r\nUploadNow\r\n--" + kBoundary + "--\r\n";
}

// A connection whose request head has been read, fed receives the way its reading does.
class ReceptionTest : public ::testing::Test {
 protected:
  ReceptionTest() {
    wyr_server_params params{};
    server = std::make_shared<CWyrServer>(params);
    server->upload_enabled = 1;
    server->upload_folder = folder.path();
  }

  std::unique_ptr<CRequestSocket> NewConnection(int64_t content_length) {
    auto connection = std::make_unique<CRequestSocket>(server);
    connection->request = std::make_unique<CRequest>();
    connection->request->method = "POST";
    connection->request->headers["content-type"] = "multipart/form-data; boundary=" + kBoundary;
    connection->request->content_length = content_length;
    connection->state = StateBody;
    return connection;
  }

  // Hands `head_tail` (the last bytes of the head) and the receives in `pieces` to a new
  // connection; returns the last result, or 0 when a result came before the last receive.
  int Feed(const std::string& head_tail, const std::vector<std::string>& pieces, int64_t content_length) {
    auto connection = NewConnection(content_length);
    connection->ReleaseUpload();
    int result = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && pieces[i].empty()) continue;  // a receive always brings bytes
      std::string receive = (i == 0 ? head_tail : "") + pieces[i];
      EXPECT_LE(receive.size(), kReceiveSize);
      std::copy(receive.begin(), receive.end(), connection->buffer.begin());
      int consumed = i == 0 ? static_cast<int>(head_tail.size()) : 0;
      result = connection->ReceiveUploadData(static_cast<int>(receive.size()), consumed);
      EXPECT_EQ(connection->buffer.size(), kReceiveSize);
      if (result != 1) {
        EXPECT_EQ(connection->state, StateDone);
        EXPECT_EQ(connection->upload_part, nullptr);
        EXPECT_EQ(connection->upload_file, nullptr);
        for (size_t k = i + 1; k < pieces.size(); ++k) {
          if (!pieces[k].empty()) return 0;
        }
      }
    }
    return result;
  }

  TempDir folder;
  std::shared_ptr<CWyrServer> server;
};

TEST_F(ReceptionTest, EverySplitStoresExactlyTheContent) {
  const std::string body = BrowserBody("x.bin", kContent);
  const std::string head_tail = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string path = folder.path() + "/x.bin";
  // The part's content is complete before the submit field; the rest is drained by the
  // connection, so the receives end where the upload is stored.
  const size_t stored_at = body.find("\r\n--" + kBoundary + "\r\n") + 4 + kBoundary.size() + 2;

  auto check = [&](const std::vector<std::string>& pieces, const std::string& label) {
    int result = Feed(head_tail, pieces, static_cast<int64_t>(body.size()));
    ASSERT_EQ(result, 2) << label;
    ASSERT_EQ(ReadFile(path), kContent) << label;
  };
  for (size_t i = 0; i <= stored_at; ++i) {
    check({body.substr(0, i), body.substr(i, stored_at - i)}, "split at " + std::to_string(i));
  }
  for (size_t i = 0; i <= stored_at; ++i) {
    for (size_t j = i; j <= stored_at; j += 3) {
      check({body.substr(0, i), body.substr(i, j - i), body.substr(j, stored_at - j)},
            "splits at " + std::to_string(i) + ", " + std::to_string(j));
    }
  }
  // Whole bodies in one receive, with the head: stored in that one call.
  check({body}, "one receive");
  // Each upload replaced the last one; no temporary file stayed behind.
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"x.bin"});
}

TEST_F(ReceptionTest, CountersAreNotCutTo32Bits) {
  // 2^32 + 100 read as 32 bits would end this body after 100 bytes, before its delimiter line.
  const std::string body = BrowserBody("big.bin", kContent);
  ASSERT_GT(body.size(), 100u);
  auto connection = NewConnection((int64_t{1} << 32) + 100);
  std::copy(body.begin(), body.end(), connection->buffer.begin());
  EXPECT_EQ(connection->ReceiveUploadData(static_cast<int>(body.size()), 0), 2);
  EXPECT_EQ(connection->request->body_received, static_cast<int64_t>(body.size()));
  EXPECT_EQ(ReadFile(folder.path() + "/big.bin"), kContent);
}

TEST_F(ReceptionTest, BodyCounterTakesEveryBodyByteAndNoMore) {
  // Refused bodies are still counted, so the connection drains exactly what is left of them;
  // bytes behind the declared length are not body.
  const std::string body = BrowserBody("a.txt", "abc");
  struct Case {
    const char* label;
    int enabled;
    int64_t content_length;
    size_t received;  // of body, after 5 head bytes
    int result;
    int64_t counted;
  } cases[] = {
      {"refused at once", 0, 1000, 100, 3, 100},
      {"head only", 1, 1000, 0, 1, 0},
      {"bytes past the declared length", 1, 50, 100, 3, 50},
      {"declared length of zero", 1, 0, 100, 3, 0},
      {"negative declared length", 1, -5, 100, 3, 0},
  };
  for (const Case& c : cases) {
    server->upload_enabled = c.enabled;
    auto connection = NewConnection(c.content_length);
    std::string receive = "\r\n\r\n\n" + body.substr(0, c.received);
    std::copy(receive.begin(), receive.end(), connection->buffer.begin());
    EXPECT_EQ(connection->ReceiveUploadData(static_cast<int>(receive.size()), 5), c.result) << c.label;
    EXPECT_EQ(connection->request->body_received, c.counted) << c.label;
    EXPECT_TRUE(ListFolder(folder.path()).empty()) << c.label;
  }
}

TEST_F(ReceptionTest, DestroyedConnectionLeavesNothing) {
  const std::string body = BrowserBody("gone.txt", std::string(2000, 'g'));
  auto connection = NewConnection(static_cast<int64_t>(body.size()));
  std::copy(body.begin(), body.begin() + 900, connection->buffer.begin());
  ASSERT_EQ(connection->ReceiveUploadData(900, 0), 1);
  EXPECT_EQ(FilesOpenIn(folder.path()), 1);  // the file being written, not in the folder yet
  EXPECT_TRUE(ListFolder(folder.path()).empty());
  connection.reset();
  EXPECT_TRUE(ListFolder(folder.path()).empty());
  // The name is free again.
  EXPECT_EQ(Feed("", {BrowserBody("gone.txt", "back")}, static_cast<int64_t>(BrowserBody("gone.txt", "back").size())), 2);
  EXPECT_EQ(ReadFile(folder.path() + "/gone.txt"), "back");
}

}  // namespace
