// Tests of CUploadPart: the head and file name rules on whole bodies, the cut of a content
// chunk at its delimiter line, and the receive-by-receive layer fed the same body cut at
// every place, which must pass on exactly the part's content.
#include "upload/upload_part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kBoundary = "b7Q";
const size_t kHeldLimit = 3 + CUploadPart::kDelimiterSlack + 2;

using Chunk = std::vector<uint8_t>;

Chunk Bytes(const std::string& text) { return Chunk(text.begin(), text.end()); }
std::string Text(const Chunk& chunk) { return std::string(chunk.begin(), chunk.end()); }

// What the parser writes, gathered.
class Gathered final : public ContentSink {
 public:
  virtual ~Gathered() = default;
  void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  Chunk bytes;
};

// A receive read as the reception reads it: the head, then what follows it as content.
// `chunk` is left holding the content passed on.
bool ParseHead(CUploadPart& part, Chunk& chunk) {
  size_t used = 0;
  const bool ok = part.ParseHead(chunk, used);
  Gathered content;
  if (ok && part.head_done) part.CutAtDelimiter(std::span<const uint8_t>(chunk).subspan(used), content);
  chunk = std::move(content.bytes);
  return ok;
}

// A receive of content; `chunk` is left holding the content passed on.
void CutAtDelimiter(CUploadPart& part, Chunk& chunk) {
  Gathered content;
  part.CutAtDelimiter(chunk, content);
  chunk = std::move(content.bytes);
}

std::string FilePart(const std::string& disposition, const std::string& content) {
  return "--b7Q\r\n" + disposition + "\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--b7Q--\r\n";
}
std::string FileField(const std::string& name_parameter) {
  return "Content-Disposition: form-data; name=\"filetoupload\"; " + name_parameter;
}

// ---- Whole bodies in one chunk

// With neither a name to store nor one refused, the form has no file part: it closes
// without one.
struct BodyCase {
  const char* label;
  std::string body;
  std::string file_name;  // the name to store the part under
  std::string refused;    // the name refused
  std::string content;    // what is left in the chunk
  bool complete;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label; }

class WholeBody : public testing::TestWithParam<BodyCase> {};

TEST_P(WholeBody, HeadFileNameAndContent) {
  const BodyCase& c = GetParam();
  CUploadPart part(kBoundary);
  Chunk chunk = Bytes(c.body);
  ASSERT_TRUE(ParseHead(part, chunk));
  const bool file_part = !c.file_name.empty() || !c.refused.empty();
  EXPECT_EQ(part.head_done, file_part);
  if (!file_part) {
    EXPECT_TRUE(part.closed);
  }
  EXPECT_EQ(part.file_name, c.file_name);
  EXPECT_EQ(part.refused_name, c.refused);
  EXPECT_EQ(Text(chunk), c.content);
  EXPECT_EQ(part.complete != 0, c.complete);
}

// Parts without a file name before the file's part, as forms and scripts send them.
const std::string kTextFieldFirst =
    "--b7Q\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
    "--b7Q\r\n" + FileField("filename=\"a.txt\"") + "\r\n\r\nx\r\n--b7Q--\r\n";
const std::string kSeveralFieldsFirst =
    "--b7Q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--b7Q-x\r\nsee --b7Q\r\n\r\n"
    "--b7Q  \r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
    "--b7Q\r\nContent-Disposition: form-data; name=\"no blank line\"\r\n"
    "--b7Q\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
    "--b7Q\r\n" + FileField("filename=b.txt") + "\r\n\r\ny\r\n--b7Q--\r\n";
const std::string kTextFieldOnly = "--b7Q\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--b7Q--\r\n";
const std::string kClosedInsideHead =
    "--b7Q\r\nContent-Disposition: form-data; name=\"note\"\r\n--b7Q--\r\n" + FileField("filename=a.txt") +
    "\r\n\r\nx\r\n--b7Q--\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeBody,
    testing::Values(
        BodyCase{"basic", FilePart(FileField("filename=a.txt"), "hello"),  "a.txt", "", "hello", true},
        BodyCase{"quoted", FilePart(FileField("filename=\"a.txt\""), "hello"),  "a.txt", "", "hello", true},
        BodyCase{"windows_path", FilePart(FileField("filename=\"C:\\dir\\My File.txt\""), "x"), 
                 "My File.txt", "", "x", true},
        BodyCase{"slash_path", FilePart(FileField("filename=dir/sub/a.txt"), "x"),  "a.txt", "", "x", true},
        BodyCase{"climbing_path", FilePart(FileField("filename=../../x"), "x"),  "x", "", "x", true},
        BodyCase{"lone_quote", FilePart(FileField("filename=\"a.txt"), "x"),  "a.txt", "", "x", true},
        BodyCase{"trimmed", FilePart(FileField("filename=  a.txt \t"), "x"),  "a.txt", "", "x", true},
        BodyCase{"empty_pieces", FilePart("Content-Disposition: form-data;;; filename=a.txt;;", "x"), 
                 "a.txt", "", "x", true},
        // A file field with no file chosen is no file part.
        BodyCase{"empty_name", FilePart(FileField("filename=\"\""), "x"), "", "", "", false},
        // Refused names: the part's content is read on, to be dropped.
        BodyCase{"dot", FilePart(FileField("filename=\".\""), "x"), "", ".", "x", true},
        BodyCase{"dot_dot", FilePart(FileField("filename=\"..\""), "x"), "", "..", "x", true},
        BodyCase{"dot_dot_after_path", FilePart(FileField("filename=\"a/..\""), "x"), "", "..", "x", true},
        BodyCase{"hidden_name", FilePart(FileField("filename=\".bashrc\""), "x"), "", ".bashrc", "x", true},
        BodyCase{"nul_in_name", FilePart(FileField("filename=\"a\0b.txt\""s), "x"), "", "a\0b.txt"s, "x", true},
        BodyCase{"filename_in_capitals", FilePart(FileField("FILENAME=a.txt"), "x"), "", "", "", false},
        BodyCase{"empty_content", FilePart(FileField("filename=a.txt"), ""),  "a.txt", "", "", true},
        BodyCase{"lone_lf_before_delimiter",
                 "--b7Q\r\n" + FileField("filename=a.txt") + "\r\n\r\nhello\n--b7Q--\r\n",  "a.txt", "",
                 "hello", true},
        BodyCase{"only_last_line_break_lost", FilePart(FileField("filename=a.txt"), "hello\r\n"),  "a.txt", "",
                 "hello\r\n", true},
        BodyCase{"header_name_in_capitals",
                 FilePart("CONTENT-DISPOSITION: form-data; filename=a.txt", "hello"),  "a.txt", "", "hello", true},
        BodyCase{"space_before_colon", FilePart("Content-Disposition : form-data; filename=a.txt", "hello"),
                 "", "", "", false},
        BodyCase{"no_disposition", "--b7Q\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b7Q--\r\n", "", "", "",
                 false},
        BodyCase{"preamble", "ignored line\r\nname: value\r\n" + FilePart(FileField("filename=a.txt"), "hello"),
                  "a.txt", "", "hello", true},
        BodyCase{"text_field_first", kTextFieldFirst,  "a.txt", "", "x", true},
        BodyCase{"several_fields_first", kSeveralFieldsFirst,  "b.txt", "", "y", true},
        BodyCase{"text_field_only", kTextFieldOnly, "", "", "", false},
        BodyCase{"closed_inside_a_fields_head", kClosedInsideHead, "", "", "", false},
        // The delimiter line is "--", the boundary, then "--" or white space at most.
        BodyCase{"boundary_inside_content_lines",
                 FilePart(FileField("filename=a.txt"), "b7Q\r\nsee b7Q\r\n--b7Q-\r\n--b7Q---\r\n --b7Q\r\n--b7Qx\r\nmore"),
                  "a.txt", "", "b7Q\r\nsee b7Q\r\n--b7Q-\r\n--b7Q---\r\n --b7Q\r\n--b7Qx\r\nmore", true},
        BodyCase{"padded_delimiter", "--b7Q\r\n" + FileField("filename=a.txt") + "\r\n\r\nhello\r\n--b7Q \t\r\n",
                  "a.txt", "", "hello", true},
        BodyCase{"padded_closing_delimiter",
                 "--b7Q\r\n" + FileField("filename=a.txt") + "\r\n\r\nhello\r\n--b7Q--  \r\n",  "a.txt", "",
                 "hello", true},
        // Quoted parameter values keep their ";"; backslashes are not escapes.
        BodyCase{"semicolon_in_quotes", FilePart(FileField("filename=\"report; final.txt\""), "x"), 
                 "report; final.txt", "", "x", true},
        BodyCase{"parameters_after_quoted_name",
                 FilePart(FileField("filename=\"a;b=c.txt\"; size=3; x=\"y;z\""), "x"),  "a;b=c.txt", "", "x", true},
        BodyCase{"filename_inside_another_value",
                 FilePart("Content-Disposition: form-data; name=\"x; filename=no.txt\"; filename=\"yes.txt\"", "x"),
                  "yes.txt", "", "x", true},
        BodyCase{"windows_path_with_semicolon", FilePart(FileField("filename=\"C:\\a;b\\My; File.txt\""), "x"), 
                 "My; File.txt", "", "x", true},
        BodyCase{"lone_quote_runs_to_line_end", FilePart(FileField("filename=\"a; b.txt"), "x"),  "a; b.txt", "",
                 "x", true},
        BodyCase{"backslash_before_quote", FilePart(FileField("filename=\"dir\\\"x.txt\""), "x"), "",
                 "dir\\", "x", true},
        BodyCase{"utf8_name", FilePart(FileField("filename=\"caf\xC3\xA9 \xCE\xB1\xCE\xB2 \xE6\x97\xA5.txt\""), "x"),
                  "caf\xC3\xA9 \xCE\xB1\xCE\xB2 \xE6\x97\xA5.txt", "", "x", true},
        // The end of the chunk is not the end of the content: "hello" could still be the
        // start of the delimiter line, so it waits.
        BodyCase{"no_delimiter_yet", "--b7Q\r\n" + FileField("filename=a.txt") + "\r\n\r\nhello",  "a.txt", "",
                 "", false}),
    [](const testing::TestParamInfo<BodyCase>& param_info) { return std::string(param_info.param.label); });

// A control byte anywhere in the name refuses it, and the name is kept as sent for the
// report; CRs at the end of a line only end it.
TEST(UploadPartHead, ControlBytesInTheNameRefuseIt) {
  struct Case {
    std::string sent;
    bool accepted;
  } cases[] = {
      {"cr\rlf.txt", false}, {"esc\x1b[31mred.txt", false}, {"tab\tin.txt", false}, {"bell\a", false},
      {"del\x7f.txt", false}, {"unit\x1f.txt", false},   {"tilde~.txt", true},    {"caf\xC3\xA9.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    for (const std::string line_end : {"\r\n", "\r\r\n", "\n"}) {
      CUploadPart part(kBoundary);
      Chunk chunk = Bytes("--b7Q" + line_end + FileField("filename=\"" + c.sent + "\"") + line_end + line_end +
                          "x\r\n--b7Q--\r\n");
      // A refused file part is still read, to be dropped.
      ASSERT_TRUE(ParseHead(part, chunk));
      EXPECT_TRUE(part.head_done);
      EXPECT_EQ(part.file_name, c.accepted ? c.sent : "");
      EXPECT_EQ(part.refused_name, c.accepted ? "" : c.sent);
    }
  }
}

TEST(UploadPartHead, HeaderValueIgnoresCaseAndKeepsLastValue) {
  CUploadPart part(kBoundary);
  Chunk chunk = Bytes("--b7Q\r\nX-One:   first\r\nx-one: second\r\n" + FileField("filename=a") + "\r\n\r\n");
  ASSERT_TRUE(ParseHead(part, chunk));
  EXPECT_EQ(part.HeaderValue("X-ONE"), "second");
  EXPECT_EQ(part.HeaderValue("content-DISPOSITION"), "form-data; name=\"filetoupload\"; filename=a");
  EXPECT_EQ(part.HeaderValue("missing"), "");
}

// Hands `body` over in receives of 1024 bytes; whether the parser accepted it, and completed.
std::pair<bool, bool> FeedInReceives(const std::string& body) {
  CUploadPart part(kBoundary);
  bool result = true;
  for (size_t at = 0; at < body.size() && result && !part.complete; at += 1024) {
    Chunk chunk = Bytes(body.substr(at, 1024));
    result = ParseHead(part, chunk);
  }
  return {result, part.complete != 0};
}

// Preamble and head lines are bounded; beyond the bounds the head fails instead of growing.
TEST(UploadPartHead, LimitsOnLineAndHead) {
  struct Case {
    std::string preamble;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(CUploadPart::kMaxHeadLineLength, 'p') + "\r\n", false},  // CR counts
      {std::string(CUploadPart::kMaxHeadLineLength, 'p') + "\n", true},
      {[] {
         std::string lines;
         while (lines.size() < CUploadPart::kMaxHeadLength) lines += std::string(99, 'p') + "\n";
         return lines;
       }(),
       false},
  };
  for (const Case& c : cases) {
    auto [accepted, complete] = FeedInReceives(c.preamble + FilePart(FileField("filename=a.txt"), "hello"));
    EXPECT_EQ(accepted, c.accepted) << c.preamble.size();
    EXPECT_EQ(complete, c.accepted);
  }
}

// Parts without a file name before the file's part are bounded too, heads and contents
// together, also when their content has no line feed to wait for.
TEST(UploadPartHead, SkippedPartsAreBounded) {
  constexpr size_t kLimit = CUploadPart::kMaxSkippedLength;
  auto fields = [](size_t count, size_t length) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      text += "--b7Q\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + std::string(length, 'n') + "\r\n";
    }
    return text;
  };
  struct Case {
    const char* label;
    std::string fields;
    bool accepted;
  } cases[] = {
      {"one field just under", fields(1, kLimit - 100), true},
      {"one field over", fields(1, kLimit + 1), false},
      {"many small fields under", fields(kLimit / 100, 10), true},
      {"many small fields over", fields(kLimit / 40, 10), false},
  };
  for (const Case& c : cases) {
    auto [accepted, complete] = FeedInReceives(c.fields + FilePart(FileField("filename=a.txt"), "hello"));
    EXPECT_EQ(accepted, c.accepted) << c.label;
    EXPECT_EQ(complete, c.accepted) << c.label;
  }
}

TEST(UploadPartHead, BodyWithoutDelimiterWaitsThenFailsAtLimit) {
  CUploadPart part(kBoundary);
  size_t given = 0;
  bool result = true;
  while (result && given <= CUploadPart::kMaxHeadLength) {
    Chunk chunk = Bytes(std::string(50, 'n') + "\r\n");
    given += chunk.size();
    result = ParseHead(part, chunk);
    if (result) {
      EXPECT_TRUE(chunk.empty());
    }
    EXPECT_FALSE(part.head_done);
  }
  EXPECT_FALSE(result);
  Chunk later = Bytes(FilePart(FileField("filename=a.txt"), "x"));
  EXPECT_FALSE(ParseHead(part, later));
}

// ---- The cut of one content chunk

struct CutCase {
  const char* label;
  std::string chunk;
  std::string left;  // passed on at once as content
  bool complete;
};

// A chunk of content right after the part's head: what CutAtDelimiter passes on at once.
// Without a complete delimiter line, the line break at the end and an unfinished line that
// may still become the delimiter line are held back for the next chunk.
TEST(UploadPartCut, CutAtDelimiterOnTheFirstContentChunk) {
  const std::string long_line = std::string(CUploadPart::kDelimiterSlack + 1, 'x') + "b7Q";
  const CutCase cases[] = {
      {"only_delimiter", "--b7Q--\r\n", "", true},
      {"delimiter_opens_chunk", "--b7Q\r\nContent-Disposition: x\r\n", "", true},
      {"crlf_before", "abc\r\n--b7Q\r\n", "abc", true},
      {"lone_lf_before", "abc\n--b7Q\n", "abc", true},
      {"cr_cr_lf_before", "abc\r\r\n--b7Q\n", "abc\r", true},
      {"lf_opens_chunk", "\n--b7Q\n", "", true},
      {"first_of_two_delimiters", "a\r\nb\r\n--b7Q\r\n--b7Q\r\n", "a\r\nb", true},
      {"ends_inside_delimiter", "abc\r\n--b7", "abc", false},
      {"delimiter_without_lf", "abc\r\n--b7Q--", "abc", false},
      {"boundary_mid_line_is_content", "abc\r\nx b7Q y\r\ndef\r\n", "abc\r\nx b7Q y\r\ndef", false},
      {"boundary_without_hyphens_is_content", "abc\r\nb7Q\r\n", "abc\r\nb7Q", false},
      {"text_after_boundary_is_content", "abc\r\n--b7Q-\r\n--b7Q x\r\n", "abc\r\n--b7Q-\r\n--b7Q x", false},
      {"padded", "abc\r\n--b7Q \t\r\n", "abc", true},
      {"closing_padded", "abc\r\n--b7Q-- \r\n", "abc", true},
      {"lower_case_is_content", "abc\r\n--b7q\r\n", "abc\r\n--b7q", false},
      {"long_line_is_content", "abc\r\n" + long_line + "\r\n", "abc\r\n" + long_line, false},
  };
  for (const CutCase& c : cases) {
    CUploadPart part(kBoundary);
    Chunk head = Bytes("--b7Q\r\n" + FileField("filename=\"a.txt\"") + "\r\n\r\n");
    ASSERT_TRUE(ParseHead(part, head));
    ASSERT_TRUE(part.head_done);
    Chunk chunk = Bytes(c.chunk);
    CutAtDelimiter(part, chunk);
    EXPECT_EQ(Text(chunk), c.left) << c.label;
    EXPECT_EQ(part.complete != 0, c.complete) << c.label;
    if (!c.complete) {
      EXPECT_EQ(part.HeldLength(), c.chunk.size() - c.left.size()) << c.label;
    }
  }
}

// ---- Receive by receive

// Feeds the pieces as the upload reception does and gathers what comes out as content.
struct FeedResult {
  bool accepted = true;
  std::string content;
  std::string file_name;
  bool complete = false;
};

class UploadPartSplit : public testing::Test {
 protected:
  // A form as a browser sends it: the file part, then the submit field and the closing line.
  static std::string Content() {
    return "\0\x01line one\r\n"s + "\r" + "x\ry" + "\n" + "\r\n\r\n" + "--" + "\r\n--\r\n" + "----b7\r\n" +
           "--b7q\r\n" + "-b7 Q\n" + "b\0" "7Q\r\n"s + "\r\r\n" + "\n\n" +
           "a line holding b7Q that is far too long to be a delimiter line\r\n" + "--b7\r\n" +
           // short lines holding the boundary that are not delimiter lines
           "b7Q\r\n" + "x--b7Q\r\n" + "--b7Q-\r\n" + "--b7Q--x\n" + "--b7Q \x01\r\n" +
           // holds the boundary but its CRs make it too long for a delimiter line
           "--b7Q-\0x"s + std::string(40, '\r') + "\n" +
           // a last line long enough to go out before it ends, but for its final CR
           "the last line, long enough to go out early\0\r"s;
  }
  // A text field sent first, as requests sends data= with files=: skipped, whatever it holds.
  static std::string Body() {
    return "preamble\r\n--b7Q\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + Content() +
           "\r\n--b7Q\r\n" + FileField("filename=\"bin.dat\"") +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + Content() +
           "\r\n--b7Q\r\nContent-Disposition: form-data; name=\"submit\"\r\n\r\nUploadNow\r\n--b7Q--\r\n";
  }

  void SetUp() override {
    body = Body();
    head_end = body.find("\r\n\r\n", body.find("filename=")) + 4;
    delimiter_lf = body.find('\n', body.find("\r\n--b7Q\r\n", head_end) + 2);
  }

  // Feeds body[cuts[k], cuts[k+1]) one after the other; checks at every step that the head
  // and the delimiter line are recognised exactly when their last byte has arrived and that
  // the held bytes stay small.
  FeedResult Feed(const std::vector<size_t>& cuts) {
    FeedResult result;
    CUploadPart part(kBoundary);
    for (size_t k = 0; k + 1 < cuts.size() && !part.complete; ++k) {
      Chunk chunk(body.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                  body.begin() + static_cast<std::ptrdiff_t>(cuts[k + 1]));
      if (!part.head_done) {
        if (!ParseHead(part, chunk)) {
          result.accepted = false;
          return result;
        }
      } else {
        CutAtDelimiter(part, chunk);
      }
      result.content += Text(chunk);
      EXPECT_EQ(part.head_done, cuts[k + 1] >= head_end);
      EXPECT_EQ(part.complete != 0, cuts[k + 1] > delimiter_lf);
      EXPECT_LE(part.HeldLength(), kHeldLimit);
      if (part.complete) {
        EXPECT_EQ(part.HeldLength(), 0u);
      }
    }
    result.file_name = part.file_name;
    result.complete = part.complete != 0;
    return result;
  }

  void ExpectWhole(const std::vector<size_t>& cuts) {
    FeedResult result = Feed(cuts);
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.file_name, "bin.dat");
    EXPECT_TRUE(result.complete);
    ASSERT_EQ(result.content, Content());
  }

  std::string body;
  size_t head_end = 0;
  size_t delimiter_lf = 0;
};

TEST_F(UploadPartSplit, OneChunk) { ExpectWhole({0, body.size()}); }

TEST_F(UploadPartSplit, TwoChunksAtEveryOffset) {
  for (size_t at = 0; at <= body.size(); ++at) {
    SCOPED_TRACE(at);
    ExpectWhole({0, at, body.size()});
    if (HasFatalFailure()) return;
  }
}

TEST_F(UploadPartSplit, ThreeChunksAtEveryPairOfOffsets) {
  for (size_t first = 0; first <= body.size(); ++first) {
    for (size_t second = first; second <= body.size(); ++second) {
      FeedResult result = Feed({0, first, second, body.size()});
      if (!result.accepted || !result.complete || result.content != Content()) {
        ADD_FAILURE() << "cut at " << first << " and " << second;
        return;
      }
    }
  }
}

TEST_F(UploadPartSplit, ByteByByte) {
  std::vector<size_t> cuts;
  for (size_t at = 0; at <= body.size(); ++at) cuts.push_back(at);
  ExpectWhole(cuts);
}

// Content that cannot hold a delimiter line goes out in the receive that brought it, apart
// from a few bytes at the end.
class UploadPartHoldBack : public testing::Test {
 protected:
  void SetUp() override {
    Chunk head = Bytes("--b7Q\r\n" + FileField("filename=a.bin") + "\r\n\r\n");
    ASSERT_TRUE(ParseHead(part, head));
    ASSERT_TRUE(part.head_done);
    ASSERT_TRUE(head.empty());
  }

  // Feeds `content` in receives of 1024 bytes, then the delimiter line.
  void FeedAndFinish(const std::string& content) {
    std::string out;
    for (size_t at = 0; at < content.size(); at += 1024) {
      Chunk chunk = Bytes(content.substr(at, 1024));
      CutAtDelimiter(part, chunk);
      out += Text(chunk);
      ASSERT_LE(part.HeldLength(), kHeldLimit) << at;
      ASSERT_EQ(out.size() + part.HeldLength(), std::min(at + 1024, content.size()));
      ASSERT_FALSE(part.complete);
    }
    Chunk last = Bytes("\r\n--b7Q--\r\n");
    CutAtDelimiter(part, last);
    out += Text(last);
    EXPECT_TRUE(part.complete);
    EXPECT_EQ(part.HeldLength(), 0u);
    EXPECT_TRUE(out == content);
  }

  CUploadPart part{kBoundary};
};

TEST_F(UploadPartHoldBack, LongRunWithoutLineFeeds) {
  std::string content;
  for (size_t i = 0; i < 100 * 1024; ++i) content += static_cast<char>(i % 251 == 10 ? 'x' : i % 251);
  FeedAndFinish(content);
}

TEST_F(UploadPartHoldBack, LongRunOfCrAndLf) {
  std::string content;
  uint32_t state = 12345;
  for (size_t i = 0; i < 100 * 1024; ++i) {
    state = state * 1103515245u + 12345u;
    content += (state >> 16) & 1 ? '\r' : '\n';
  }
  content += std::string(5000, '\r');
  FeedAndFinish(content);
}

TEST_F(UploadPartHoldBack, UnfinishedDelimiterLineWaitsForNextChunk) {
  Chunk chunk = Bytes("hello\r\n--b7");
  CutAtDelimiter(part, chunk);
  EXPECT_EQ(Text(chunk), "hello");
  EXPECT_FALSE(part.complete);
  EXPECT_EQ(part.HeldLength(), 6u);
  Chunk next = Bytes("Q--\r\n");
  CutAtDelimiter(part, next);
  EXPECT_TRUE(next.empty());
  EXPECT_TRUE(part.complete);
  Chunk after = Bytes("more");
  CutAtDelimiter(part, after);
  EXPECT_TRUE(after.empty());
}

TEST_F(UploadPartHoldBack, LaterChunkOfOnlyTheDelimiterLine) {
  Chunk chunk = Bytes("hello\r\n");
  CutAtDelimiter(part, chunk);
  EXPECT_EQ(Text(chunk), "hello");
  EXPECT_EQ(part.HeldLength(), 2u);
  Chunk delimiter = Bytes("--b7Q--\r\n");
  CutAtDelimiter(part, delimiter);
  EXPECT_TRUE(delimiter.empty());
  EXPECT_TRUE(part.complete);
}

// The first line of the content may be the delimiter line itself: nothing goes out until
// it is decided, and its continuation decides either way.
TEST_F(UploadPartHoldBack, FirstLineDecidedByItsContinuation) {
  std::string out;
  for (const char* piece : {"--b7", "Q-", "-x\r\n", "--b7", "Q--", "\r\n"}) {
    Chunk chunk = Bytes(piece);
    CutAtDelimiter(part, chunk);
    out += Text(chunk);
    if (out.empty()) {
      EXPECT_FALSE(part.complete) << piece;
    }
  }
  EXPECT_EQ(out, "--b7Q--x");
  EXPECT_TRUE(part.complete);
}

// ---- A form of several parts, part after part

// What a form's file parts gave, in order: each name (a refused one after "!") and the
// content passed on for it; and whether the closing line was read.
struct FormRead {
  std::vector<std::pair<std::string, std::string>> parts;
  bool closed = false;
};

// Reads `body` cut at `cuts` as the upload reception does: each file part's head, its content
// up to its delimiter line, then the next part from the bytes after it; with `body_ends`, the
// end of the last cut is the end of the body.
FormRead ReadForm(const std::string& body, const std::vector<size_t>& cuts, bool body_ends = false) {
  FormRead read;
  CUploadPart part(kBoundary);
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const Chunk chunk(body.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                      body.begin() + static_cast<std::ptrdiff_t>(cuts[k + 1]));
    std::span<const uint8_t> rest = chunk;
    while (!part.closed) {
      if (!part.head_done) {
        size_t used = 0;
        if (!part.ParseHead(rest, used)) return read;
        rest = rest.subspan(used);
        if (!part.head_done) break;
        read.parts.push_back({part.file_name.empty() ? "!" + part.refused_name : part.file_name, ""});
      }
      if (!part.complete) {
        if (rest.empty()) break;
        Gathered content;
        rest = rest.subspan(part.CutAtDelimiter(rest, content));
        read.parts.back().second += Text(content.bytes);
        EXPECT_LE(part.HeldLength(), kHeldLimit);
        if (!part.complete) break;
      }
      if (part.closed) break;
      part.NextPart();
    }
  }
  if (body_ends) part.EndOfBody();
  read.closed = part.closed;
  return read;
}

class UploadPartForm : public testing::Test {
 protected:
  // The file parts of a browser's multiple field and a script's form among text fields: one
  // refused, one with no file chosen (no part at all), one empty, one whose head ends at the
  // delimiter line (no content either), and contents that hold almost-delimiter lines.
  static std::string Body() {
    const std::string field = "Content-Disposition: form-data; name=";
    return "--b7Q\r\n" + field + "\"note\"\r\n\r\n--b7Q-\r\n" +
           "--b7Q\r\n" + FileField("filename=\"one.txt\"") + "\r\n\r\n" + kFirst + "\r\n" +
           "--b7Q\r\n" + FileField("filename=\".env\"") + "\r\n\r\nSECRET=1\r\n" +
           "--b7Q\r\n" + FileField("filename=\"\"") + "\r\nContent-Type: application/octet-stream\r\n\r\n\r\n" +
           "--b7Q  \r\n" + FileField("filename=\"two.bin\"") + "\r\n\r\n" + kSecond + "\n" +
           "--b7Q\r\n" + FileField("filename=empty.txt") + "\r\n\r\n\r\n" +
           "--b7Q\r\n" + FileField("filename=headless.txt") + "\r\n" +
           "--b7Q\r\n" + field + "\"submit\"\r\n\r\nUploadNow\r\n--b7Q--\r\nepilogue --b7Q\r\n";
  }
  static const FormRead& Expected() {
    static const FormRead expected{
        {{"one.txt", kFirst}, {"!.env", "SECRET=1"}, {"two.bin", kSecond}, {"empty.txt", ""}, {"headless.txt", ""}},
        true};
    return expected;
  }
  static inline const std::string kFirst = "first\r\n--b7Q-x\r\n\r\n--b7\r";
  static inline const std::string kSecond = "\n--b7Qx\r\n second";
  const std::string body = Body();
};

TEST_F(UploadPartForm, EveryFilePartInOrderWhereverTheReceivesAreCut) {
  auto same = [](const FormRead& a, const FormRead& b) { return a.parts == b.parts && a.closed == b.closed; };
  EXPECT_TRUE(same(ReadForm(body, {0, body.size()}), Expected()));
  std::vector<size_t> bytes;
  for (size_t at = 0; at <= body.size(); ++at) bytes.push_back(at);
  EXPECT_TRUE(same(ReadForm(body, bytes), Expected())) << "byte by byte";
  for (size_t first = 0; first <= body.size(); ++first) {
    for (size_t second = first; second <= body.size(); second += 3) {
      if (!same(ReadForm(body, {0, first, second, body.size()}), Expected())) {
        ADD_FAILURE() << "cut at " << first << " and " << second;
        return;
      }
    }
  }
}

// A body that ends after a part's delimiter line, or inside a later part, has not closed the
// form; its closing line without a line break does, in a file part or in a field.
TEST_F(UploadPartForm, TheEndOfTheBodyClosesTheFormOnlyOnItsClosingLine) {
  struct Case {
    const char* label;
    std::string body;
    size_t parts;
    bool closed;
  } cases[] = {
      {"after a part's delimiter line", "--b7Q\r\n" + FileField("filename=a") + "\r\n\r\nx\r\n--b7Q\r\n", 1, false},
      {"inside the next head", "--b7Q\r\n" + FileField("filename=a") + "\r\n\r\nx\r\n--b7Q\r\nContent-", 1, false},
      {"closing line after a file", "--b7Q\r\n" + FileField("filename=a") + "\r\n\r\nx\r\n--b7Q--", 1, true},
      {"closing line after a field",
       "--b7Q\r\n" + FileField("filename=a") + "\r\n\r\nx\r\n--b7Q\r\nContent-Disposition: form-data; "
       "name=\"submit\"\r\n\r\nUploadNow\r\n--b7Q--",
       1, true},
      {"a part's delimiter line without a line break", "--b7Q\r\n" + FileField("filename=a") + "\r\n\r\nx\r\n--b7Q", 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FormRead read = ReadForm(c.body, {0, c.body.size()}, true);
    ASSERT_EQ(read.parts.size(), c.parts);
    EXPECT_EQ(read.parts[0].second, "x");
    EXPECT_EQ(read.closed, c.closed);
  }
}

}  // namespace
