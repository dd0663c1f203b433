// Tests of the upload reception alone, without a connection, a server or a socket: the
// boundary parameter, and the same body handed over in receives cut at every place, as the
// connection's reading would hand it, which must always store exactly the part's content and
// nothing else.
#include "upload/upload_reception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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
    EXPECT_EQ(GetBoundary(c.content_type), c.boundary) << c.content_type;
  }
}

const std::string kBoundary = "----WebKitFormBoundaryAaB03x";

// Content with everything that could pass for a line break or a delimiter line's start.
const std::string kContent =
    "\r\n--\r\n------WebKitFormBoundaryAaB03\r\n\r\r\n\n\r\r--" + kBoundary.substr(0, 10) + "\n" +
    "plain text line\r\n" + std::string(40, '-') + "\r\x00\xff--"s + "\r\n\r\n" + kBoundary.substr(2) + "x\r";

std::string BrowserBody(const std::vector<std::pair<std::string, std::string>>& files) {
  return wyrtest::BrowserBody(kBoundary, files);
}
std::string BrowserBody(const std::string& name, const std::string& content) { return BrowserBody({{name, content}}); }

// A reception for a request whose head has been read, fed receives the way the exchange hands
// them over: the body bytes of each receive, read only, up to the declared length.
class ReceptionTest : public ::testing::Test {
 protected:
  ReceptionTest() {
    settings.upload_enabled = 1;
    settings.upload_folder = folder.path();
  }

  struct Upload {
    explicit Upload(int64_t length) : request{"POST", kContentType, length} {}
    UploadRequest request;
    int64_t body_received = 0;
    UploadReception reception;
  };

  // One receive of `bytes`, of which the first `consumed` belong to the head.
  UploadResult Take(Upload& upload, const std::string& bytes, size_t consumed = 0) {
    const std::string body = bytes.substr(std::min(consumed, bytes.size()));
    const size_t left = static_cast<size_t>(std::max<int64_t>(upload.request.content_length - upload.body_received, 0));
    const size_t taken = std::min(body.size(), left);
    upload.body_received += static_cast<int64_t>(taken);
    // A copy the size of the slice, so that a read past it is caught by the sanitizers.
    const std::vector<uint8_t> slice(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(taken));
    upload.reception.Receive(settings, upload.request, slice,
                             upload.body_received >= upload.request.content_length);
    return upload.reception.result();
  }

  // Hands `head_tail` (the last bytes of the head) and the receives in `pieces` to a new
  // reception; returns the last result, or kUploadNone when a result came before the last
  // receive.
  UploadResult Feed(const std::string& head_tail, const std::vector<std::string>& pieces, int64_t content_length) {
    Upload upload(content_length);
    UploadResult result = kUploadNone;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && pieces[i].empty()) continue;  // a receive always brings bytes
      result = Take(upload, (i == 0 ? head_tail : "") + pieces[i], i == 0 ? head_tail.size() : 0);
      if (result != kUploadGoingOn) {
        EXPECT_FALSE(upload.reception.InProgress());
        for (size_t k = i + 1; k < pieces.size(); ++k) {
          if (!pieces[k].empty()) return kUploadNone;
        }
      }
    }
    return result;
  }

  static constexpr std::string_view kContentType = "multipart/form-data; boundary=----WebKitFormBoundaryAaB03x";
  TempDir folder;
  ServerSettings settings;
};

TEST_F(ReceptionTest, EverySplitStoresEachFileExactly) {
  // Two files: the second's head and content meet every edge the first's delimiter line has.
  const std::string second = "second\r\n--" + kBoundary.substr(0, 8);
  const std::string body = BrowserBody({{"x.bin", kContent}, {"y.bin", second}});
  const std::string head_tail = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  auto check = [&](const std::vector<std::string>& pieces, const std::string& label) {
    UploadResult result = Feed(head_tail, pieces, static_cast<int64_t>(body.size()));
    ASSERT_EQ(result, kUploadStored) << label;
    ASSERT_EQ(ReadFile(folder.path() + "/x.bin"), kContent) << label;
    ASSERT_EQ(ReadFile(folder.path() + "/y.bin"), second) << label;
  };
  const size_t size = body.size();
  for (size_t i = 0; i <= size; ++i) {
    check({body.substr(0, i), body.substr(i)}, "split at " + std::to_string(i));
  }
  for (size_t i = 0; i <= size; i += 2) {
    for (size_t j = i; j <= size; j += 7) {
      check({body.substr(0, i), body.substr(i, j - i), body.substr(j)},
            "splits at " + std::to_string(i) + ", " + std::to_string(j));
    }
  }
  // Whole bodies in one receive, with the head: stored in that one call.
  check({body}, "one receive");
  // Each upload replaced the last one; no temporary file stayed behind.
  std::vector<std::string> names = ListFolder(folder.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x.bin", "y.bin"}));
}

TEST_F(ReceptionTest, CountersAreNotCutTo32Bits) {
  // 2^32 + 100 read as 32 bits would end this body after 100 bytes, before its delimiter line.
  const std::string body = BrowserBody("big.bin", kContent);
  ASSERT_GT(body.size(), 100u);
  Upload upload((int64_t{1} << 32) + 100);
  EXPECT_EQ(Take(upload, body), kUploadStored);
  EXPECT_EQ(ReadFile(folder.path() + "/big.bin"), kContent);
}

TEST_F(ReceptionTest, AbandonedOrDestroyedLeavesNothing) {
  const std::string body = BrowserBody("gone.txt", std::string(2000, 'g'));
  const std::string again = BrowserBody("gone.txt", "back");
  for (bool destroyed : {false, true}) {
    auto upload = std::make_unique<Upload>(static_cast<int64_t>(body.size()));
    ASSERT_EQ(Take(*upload, body.substr(0, 900)), kUploadGoingOn);
    EXPECT_EQ(FilesOpenIn(folder.path()), 1);  // the file being written, not in the folder yet
    EXPECT_TRUE(ListFolder(folder.path()).empty());
    // While it is under way, the name is taken.
    EXPECT_EQ(Feed("", {again}, static_cast<int64_t>(again.size())), kUploadFailed);
    if (!destroyed) {
      upload->reception.Abandon();
      EXPECT_TRUE(upload->reception.HasOutcomes());
      ASSERT_EQ(upload->reception.outcomes().size(), 1u);
      EXPECT_EQ(upload->reception.outcomes()[0].failure, "body cut off");
    }
    upload.reset();
    EXPECT_EQ(FilesOpenIn(folder.path()), 0);
    EXPECT_TRUE(ListFolder(folder.path()).empty());
    // The name is free again.
    EXPECT_EQ(Feed("", {again}, static_cast<int64_t>(again.size())), kUploadStored);
    EXPECT_EQ(ReadFile(folder.path() + "/gone.txt"), "back");
    ASSERT_EQ(unlink((folder.path() + "/gone.txt").c_str()), 0);
  }
}

}  // namespace
