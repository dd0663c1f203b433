// The file answer alone, without a connection or a socket: which status the head gets from
// the target and the request's conditions, what body follows it, and the file's body source.
#include "response/file_transmission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/resource_strings.h"
#include "tests/support/test_server.h"
#include "tests/unit/exchange_driver.h"

namespace {

constexpr FileAnswer::Body kNone = FileAnswer::Body::kNone;
constexpr FileAnswer::Body kFile = FileAnswer::Body::kFile;
constexpr FileAnswer::Body kListing = FileAnswer::Body::kListing;

TEST(FileTransmission, StatusAndStreamFromTheTargetAndTheConditions) {
  wyrtest::TempDir dir;
  const std::string small = dir.Write("a.txt", "0123456789");
  const std::string large = dir.Write("big.bin", std::string(kInlineFileLimit + 1, 'b'));
  timespec times[2] = {{1614834367, 0}, {1614834367, 0}};  // Thu, 04 Mar 2021 05:06:07 GMT
  ASSERT_EQ(utimensat(AT_FDCWD, small.c_str(), times, 0), 0);
  ServerSettings settings;
  settings.host_name = "host";

  struct Case {
    const char* label;
    std::string path;
    uint32_t attributes;
    bool get;
    const char* since;
    const char* range;
    uint16_t status;
    FileAnswer::Body body;
    int64_t offset, remaining;  // of the file's body
  } cases[] = {
      {"file", small, 0, true, "", "", STR_STATUS_200, kFile, 0, 10},
      {"hidden", small, platform::kAttributeHidden, true, "", "", STR_STATUS_403, kNone, 0, 0},
      {"folder", dir.path(), platform::kAttributeFolder, true, "", "", STR_STATUS_200, kListing, 0, 0},
      {"folder for a HEAD", dir.path(), platform::kAttributeFolder, false, "", "", STR_STATUS_200, kNone, 0, 0},
      {"gone", dir.path() + "/none", 0, true, "", "", STR_STATUS_503, kNone, 0, 0},
      {"unchanged", small, 0, true, "Thu, 04 Mar 2021 05:06:07 GMT", "", STR_STATUS_304, kNone, 0, 0},
      {"changed since", small, 0, true, "Thu, 04 Mar 2021 05:06:06 GMT", "", STR_STATUS_200, kFile, 0, 10},
      {"range", small, 0, true, "", "bytes=2-4", STR_STATUS_206, kFile, 2, 3},
      {"HEAD", small, 0, false, "", "", STR_STATUS_200, kNone, 0, 10},
      {"range for a HEAD", small, 0, false, "", "bytes=2-4", STR_STATUS_200, kNone, 0, 10},
      {"range past the end", small, 0, true, "", "bytes=10-", STR_STATUS_416, kNone, 0, 0},
      {"large", large, 0, true, "", "", STR_STATUS_200, kFile, 0, kInlineFileLimit + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResponseBuffer out;
    const FileRequest request{.file_path = c.path,
                              .file_attributes = c.attributes,
                              .get = c.get,
                              .if_modified_since = c.since,
                              .range = c.range,
                              .has_if_range = false,
                              .if_range = {}};
    FileAnswer answer = StartFileResponse(out, settings, request);
    const std::string head(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length));
    EXPECT_EQ(answer.status_id, c.status);
    EXPECT_EQ(head.rfind("HTTP/1.0 " + std::string(ResourceView(c.status)) + "\r\nServer: host\r\n", 0), 0u) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.file != nullptr, c.body == kFile);
    if (c.remaining > 0 && c.status != STR_STATUS_304) {
      EXPECT_NE(head.find("\r\nContent-length: " + std::to_string(c.remaining) + "\r\n"), std::string::npos);
    }
    if (!answer.file) continue;
    ASSERT_NE(answer.file->Span(), nullptr);
    EXPECT_EQ(answer.file->Span()->offset, c.offset);
    EXPECT_EQ(answer.file->Span()->length, c.remaining);

    // A small body goes after the head at once; a large one is left to be sent.
    PutSmallFileBody(out, answer.file);
    EXPECT_EQ(answer.file != nullptr, c.remaining > kInlineFileLimit);
    const int64_t put = out.out_length - static_cast<int64_t>(head.size());
    EXPECT_EQ(put, c.remaining > kInlineFileLimit ? 0 : c.remaining);
  }
}

// The head of a file, as the request asks for it, with no upload folder.
std::string HeadOf(const ServerSettings& settings, const std::string& path, bool get, const char* since,
                   const char* range) {
  ResponseBuffer out;
  const FileRequest request{.file_path = path,
                            .file_attributes = 0,
                            .get = get,
                            .if_modified_since = since,
                            .range = range,
                            .has_if_range = false,
                            .if_range = {}};
  StartFileResponse(out, settings, request);
  return wyrtest::WithoutDate(
      std::string(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length)));
}

// A file in the upload folder, reached by any path, gets the sandbox as the last lines of
// its head; any other file's head is what it is without an upload folder.
TEST(FileTransmission, UploadedFilesAreSandboxedWhereverTheyAreReachedFrom) {
  wyrtest::TempDir share;
  wyrtest::TempDir elsewhere;
  const std::string drop = elsewhere.MakeFolder("drop");
  elsewhere.Write("drop/page.html", "<script>1</script>");
  elsewhere.Write("drop/deeper/image.svg", "<svg/>");
  share.Write("incoming/note", "<script>2</script>");
  share.Write("site/index.html", "<script>3</script>");
  ASSERT_EQ(symlink(drop.c_str(), (share.path() + "/pub").c_str()), 0);
  ASSERT_EQ(symlink((drop + "/page.html").c_str(), (share.path() + "/page-link.html").c_str()), 0);
  ASSERT_EQ(symlink((share.path() + "/incoming").c_str(), (elsewhere.path() + "/incoming-link").c_str()), 0);
  for (const std::string& path : {drop + "/page.html", share.path() + "/site/index.html"}) {
    timespec times[2] = {{1614834367, 0}, {1614834367, 0}};  // Thu, 04 Mar 2021 05:06:07 GMT
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  struct Case {
    std::string upload_folder;
    std::string path;  // as the share's URL mapping would give it
    bool sandboxed;
  } cases[] = {
      {drop, share.path() + "/pub/page.html", true},
      {drop, share.path() + "/pub/deeper/image.svg", true},
      {drop, share.path() + "/page-link.html", true},
      {drop + "/deeper/..", share.path() + "/pub/page.html", true},
      {share.path() + "/pub", share.path() + "/pub/page.html", true},
      {elsewhere.path() + "/incoming-link", share.path() + "/incoming/note", true},
      {share.path() + "/incoming", share.path() + "/incoming/note", true},
      {drop, share.path() + "/site/index.html", false},
      {share.path() + "/incoming", share.path() + "/site/index.html", false},
      {drop + "/deeper", share.path() + "/pub/page.html", false},
      {elsewhere.path() + "/gone", share.path() + "/pub/page.html", false},
  };
  const std::string kSandbox = "Content-Security-Policy: sandbox\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upload_folder + " and " + c.path);
    ServerSettings plain;
    plain.host_name = "host";
    ServerSettings settings = plain;
    settings.upload_folder = c.upload_folder;
    struct Ask {
      bool get;
      const char* since;
      const char* range;
      bool sandboxable;  // 416 has no body to show
    } asks[] = {{true, "", "", true},
                {false, "", "", true},
                {true, "", "bytes=0-3", true},
                {true, "Thu, 04 Mar 2021 05:06:07 GMT", "", true},
                {true, "", "bytes=999-", false}};
    for (const Ask& ask : asks) {
      const std::string without = HeadOf(plain, c.path, ask.get, ask.since, ask.range);
      const std::string head = HeadOf(settings, c.path, ask.get, ask.since, ask.range);
      ASSERT_TRUE(without.starts_with("HTTP/1.0 2") || without.starts_with("HTTP/1.0 3") ||
                  without.starts_with("HTTP/1.0 416"))
          << without;
      if (c.sandboxed && ask.sandboxable) {
        EXPECT_EQ(head, without.substr(0, without.size() - 2) + kSandbox);
      } else {
        EXPECT_EQ(head, without);
      }
    }
  }
}

// The body of a file as a source: sent from the file, or read through Fill, the bytes of
// the range and no more; a file that shrinks ends the body early instead of waiting, and says
// so (its answer can then end only with its connection).
TEST(FileBody, GivesTheRangeAndEndsWhenTheFileShrinks) {
  wyrtest::TempDir dir;
  std::string content;
  for (int i = 0; i < 50000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string path = dir.Write("f.bin", content);

  FileBody read(platform::InputFile::Open(path), 100, 40000);
  ResponseBuffer out;
  BufferAppender appender = out.Appender();
  while (!read.Ended()) read.Fill(appender);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length)),
            content.substr(100, 40000));
  EXPECT_FALSE(read.EndedShort());

  FileBody sent(platform::InputFile::Open(path), 0, 50000);
  sent.Sent(30000);
  ASSERT_NE(sent.Span(), nullptr);
  EXPECT_EQ(sent.Span()->offset, 30000);
  EXPECT_EQ(sent.Span()->length, 20000);
  EXPECT_FALSE(sent.EndedShort());
  sent.Sent(0);  // sendfile found the end of the file: it shrank
  EXPECT_TRUE(sent.Ended());
  EXPECT_TRUE(sent.EndedShort());
  EXPECT_EQ(sent.Span(), nullptr);

  FileBody shrunk(platform::InputFile::Open(path), 0, 50000);
  ASSERT_EQ(truncate(path.c_str(), 20000), 0);
  ResponseBuffer short_out;
  BufferAppender short_appender = short_out.Appender();
  for (int fills = 0; !shrunk.Ended() && fills < 10; ++fills) shrunk.Fill(short_appender);
  EXPECT_TRUE(shrunk.Ended());
  EXPECT_TRUE(shrunk.EndedShort());
  EXPECT_EQ(short_out.out_length, 20000);

  // A small body read with its head: the answer that was to keep its connection does not.
  for (const int64_t size : {int64_t{10}, int64_t{0}}) {
    SCOPED_TRACE(size);
    const std::string small = dir.Write("small.txt", "0123456789");
    auto body = std::make_unique<FileBody>(platform::InputFile::Open(small), 0, 10);
    ASSERT_EQ(truncate(small.c_str(), size), 0);
    ResponseBuffer head;
    head.keep_alive = true;
    PutSmallFileBody(head, body);
    EXPECT_EQ(head.keep_alive, size == 10);
    EXPECT_EQ(head.out_length, size);
  }
}

}  // namespace
