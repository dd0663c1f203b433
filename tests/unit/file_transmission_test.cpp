// The file answer alone, without a connection or a socket: which status the head gets from
// the target and the request's conditions, and what is left to stream.
#include "response/file_transmission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "response/resource_strings.h"
#include "tests/support/test_server.h"

namespace {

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
    bool body_follows;
    bool streaming;  // the file is left open in the stream
    int64_t offset, remaining;
  } cases[] = {
      {"file", small, 0, true, "", "", STR_STATUS_200, true, true, 0, 10},
      {"hidden", small, platform::kAttributeHidden, true, "", "", STR_STATUS_403, false, false, 0, 0},
      {"folder", dir.path(), platform::kAttributeFolder, true, "", "", STR_STATUS_200, true, false, 0, 0},
      {"gone", dir.path() + "/none", 0, true, "", "", STR_STATUS_503, false, false, 0, 0},
      {"unchanged", small, 0, true, "Thu, 04 Mar 2021 05:06:07 GMT", "", STR_STATUS_304, false, false, 0, 0},
      {"changed since", small, 0, true, "Thu, 04 Mar 2021 05:06:06 GMT", "", STR_STATUS_200, true, true, 0, 10},
      {"range", small, 0, true, "", "bytes=2-4", STR_STATUS_206, true, true, 2, 3},
      {"range for a HEAD", small, 0, false, "", "bytes=2-4", STR_STATUS_200, true, true, 0, 10},
      {"range past the end", small, 0, true, "", "bytes=10-", STR_STATUS_416, false, false, 0, 0},
      {"large", large, 0, true, "", "", STR_STATUS_200, true, true, 0, kInlineFileLimit + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResponseBuffer out(0);
    FileStream stream;
    const FileRequest request{.file_path = c.path,
                              .file_attributes = c.attributes,
                              .get = c.get,
                              .if_modified_since = c.since,
                              .range = c.range,
                              .has_if_range = false,
                              .if_range = {}};
    const FileAnswer answer = StartFileResponse(out, settings, request, stream);
    const std::string head(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length));
    EXPECT_EQ(answer.status_id, c.status);
    EXPECT_EQ(head.rfind("HTTP/1.0 " + std::string(ResourceView(c.status)) + "\r\nServer: host\r\n", 0), 0u) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(answer.body_follows, c.body_follows);
    EXPECT_EQ(stream.file != nullptr, c.streaming);
    if (c.streaming) {
      EXPECT_EQ(stream.offset, c.offset);
      EXPECT_EQ(stream.remaining, c.remaining);
      EXPECT_NE(head.find("\r\nContent-length: " + std::to_string(c.remaining) + "\r\n"), std::string::npos);
    }

    // A small body goes after the head at once; a large one is left to stream.
    PutSmallFileBody(out, stream);
    if (c.streaming) {
      EXPECT_EQ(stream.file != nullptr, c.remaining > kInlineFileLimit);
      const int64_t put = out.out_length - static_cast<int64_t>(head.size());
      EXPECT_EQ(put, c.remaining > kInlineFileLimit ? 0 : c.remaining);
    }
  }
}

}  // namespace
