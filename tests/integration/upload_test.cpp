// Uploads over real TCP sockets: bodies as browsers and curl send them, cut into any pieces;
// the exact result pages; the refusals; replacing a file and keeping it when an upload fails;
// peers that vanish mid-body or right after it; uploads side by side; and a write the file
// system refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "api/module_state.h"
#include "common/resource_strings.h"
#include "platform/ascii.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;
using namespace std::chrono_literals;

const std::string kBoundary = "----WebKitFormBoundaryq7ZtR3mXa9LkE2vB";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;
constexpr char kTemporaryPrefix[] = ".wyr-upload-";

using Files = std::vector<std::pair<std::string, std::string>>;  // name, content

std::string BrowserBody(const Files& files) { return wyrtest::BrowserBody(kBoundary, files); }
std::string BrowserBody(const std::string& name, const std::string& content) { return BrowserBody({{name, content}}); }

// A body with the file part alone, whose closing delimiter line ends the body without a line
// break after it, as a client may send it.
std::string FilePartOnly(const std::string& name, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--";
}

// The tests read each answer to the end of its connection, so they do not ask to keep it
// (connection_test has an upload on a kept connection).
std::string PostHead(size_t body_length, const std::string& content_type = kMultipart) {
  return "POST /f2.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: upload-test\r\nOrigin: http://127.0.0.1\r\n"
         "Connection: close\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

std::string Post(const std::string& body, const std::string& content_type = kMultipart) {
  return PostHead(body.size(), content_type) + body;
}

// Random bytes with, every few dozen bytes, a run that could open a line break or a delimiter
// line: lone CRs and LFs, CR LF, hyphens, and lines holding all of the boundary but its last
// byte. Nothing in it is a delimiter line.
std::string TrickyContent(size_t length, unsigned seed) {
  const std::string near = kBoundary.substr(0, kBoundary.size() - 1);
  const std::string runs[] = {"\r", "\n", "\r\n", "--", "\r\n--", "\n--", "\r\r\n\n", "\r\n\r\n",
                              "\r\n--" + near + "\r\n", "\n" + near + "\n", "\r\n" + near + "-", "----\r\n--\r\n"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < length) {
    size_t plain = rng() % 64;
    for (size_t i = 0; i < plain; ++i) out.push_back(static_cast<char>(rng()));
    out += runs[rng() % std::size(runs)];
  }
  out.resize(length);
  return out;
}

std::string Stored(const std::string& name) { return "Stored as " + name; }

struct Reply {
  std::string raw;
  int error = 0;  // errno of a failed read; 0 when the stream ended cleanly
};

// Reads to the end of the stream, noting how it ended.
Reply ReadReply(int fd) {
  Reply reply;
  char chunk[65536];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.raw.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reply.error = errno;
    return reply;
  }
}

// A blocking client socket that sends each write at once and gives up reading after 10 s.
int Connect(int port) {
  int fd = ConnectTo(port);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Cuts `text` at the given offsets (kept in order, clipped to its length).
std::vector<std::string> CutAt(const std::string& text, std::vector<size_t> offsets) {
  std::sort(offsets.begin(), offsets.end());
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t offset : offsets) {
    offset = std::min(offset, text.size());
    if (offset <= start) continue;
    pieces.push_back(text.substr(start, offset - start));
    start = offset;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// Uploads the server is writing into `folder`: the files it holds open there, which have no
// name yet (or a hidden temporary one where the file system has no unnamed files).
size_t CountTemporary(const std::string& folder) { return static_cast<size_t>(FilesOpenIn(folder)); }

std::set<std::string> Names(const std::string& folder) {
  std::vector<std::string> names = ListFolder(folder);
  return {names.begin(), names.end()};
}

// The head of an answer to a POST after its status line: Content-type after Server and Date.
std::string HeadAfterStatus(const std::string& raw, const std::string& host) {
  const std::string server_line = host.empty() ? "" : "Server: " + host + "\r\n";
  return server_line + "Date: " + ParseResponse(raw).Header("Date") + "\r\nContent-type: text/html; charset=utf-8\r\n\r\n";
}

// The whole answer to a POST: the status, Server, Date and Content-type headers, the page
// with a line per file part, nothing else.
void ExpectAnswer(const std::string& raw, const std::string& status, const std::vector<std::string>& lines,
                  const std::string& label = "") {
  EXPECT_EQ(ParseResponse(raw).Header("Date").size(), 29u) << label;
  EXPECT_EQ(raw, "HTTP/1.0 " + status + "\r\n" + HeadAfterStatus(raw, g_server->host_name) +
                     UploadPage(status == "200 OK", lines))
      << label;
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() : share(dir.MakeFolder("share")), in(dir.MakeFolder("in")), server(share) {
    server.EnableUpload(in);
  }

  // Sends `pieces` on one connection with a pause after each, then reads the answer;
  // `half_close` shuts the sending side first.
  Reply SendInPieces(const std::vector<std::string>& pieces, std::chrono::microseconds pause = 2ms,
                     bool half_close = false) {
    Reply reply;
    server.RunClient([&] {
      int fd = Connect(server.port());
      for (const std::string& piece : pieces) {
        if (!SendAll(fd, piece)) break;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      if (half_close) shutdown(fd, SHUT_WR);
      reply = ReadReply(fd);
      close(fd);
    });
    return reply;
  }

  // Pumps until the upload folder holds `count` temporary files.
  bool WaitForTemporary(size_t count) {
    return server.PumpUntil([&] { return CountTemporary(in) == count; }, 3000);
  }

  TempDir dir;
  std::string share;
  std::string in;
  TestServer server;
};

// The receive edges that matter: in the request head, in the part's head, inside the content,
// around the line break and the delimiter line that end the content, then before the submit
// field and the closing line.
std::vector<std::string> CutAtEdges(const std::string& request, const std::string& content) {
  const size_t head = request.find("\r\n\r\n") + 4;
  const size_t content_start = request.find("\r\n\r\n", head) + 4;
  const size_t content_end = content_start + content.size();  // the CR before the delimiter line
  const size_t submit = request.find("Content-Disposition: form-data; name=\"submit\"");
  const size_t closing = request.size() - kBoundary.size() - 6;
  return CutAt(request, {head - 2, head, head + 20, content_start - 1, content_start + 1000, content_start + 70000,
                         content_end - 1, content_end, content_end + 1, content_end + 5,
                         content_end + 2 + kBoundary.size(), submit, closing});
}

std::vector<std::string> CutIntoBytes(const std::string& request, const std::string&) {
  std::vector<std::string> bytes;
  for (char c : request) bytes.emplace_back(1, c);
  return bytes;
}

std::vector<std::string> Whole(const std::string& request, const std::string&) { return {request}; }

TEST_F(UploadTest, BrowserBodyIsStoredWholeHoweverItArrives) {
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> (*cut)(const std::string& request, const std::string& content);
    std::chrono::microseconds pause;
    bool half_close;  // the client shuts its sending side once the body is out
    bool file_part_only = false;
  } cases[] = {
      {"in pieces", TrickyContent(200 * 1024 + 3, 1), CutAtEdges, 2ms, false},
      {"byte by byte", TrickyContent(3000, 2), CutIntoBytes, 100us, false},
      // The rest of the body is still queued when the upload is stored: it must be read, or
      // the close would reset the connection under the answer.
      {"in one send", TrickyContent(300 * 1024, 3), Whole, 0us, false},
      {"in one send, then half-closed", TrickyContent(100 * 1024, 4), Whole, 0us, true},
      // The end of the body ends the closing delimiter line, whichever receive brings it.
      {"file part only, in pieces", TrickyContent(100 * 1024, 5), CutAtEdges, 2ms, false, true},
      {"file part only, byte by byte", TrickyContent(2000, 6), CutIntoBytes, 100us, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string request =
        Post(c.file_part_only ? FilePartOnly("photo.bin", c.content) : BrowserBody("photo.bin", c.content));
    Reply reply = SendInPieces(c.cut(request, c.content), c.pause, c.half_close);
    EXPECT_EQ(reply.error, 0) << strerror(reply.error);
    ExpectAnswer(reply.raw, "200 OK", {Stored("photo.bin")});
    EXPECT_TRUE(ReadFile(in + "/photo.bin") == c.content);
    EXPECT_EQ(Names(in), std::set<std::string>{"photo.bin"});
  }
}

TEST_F(UploadTest, EachRefusalGetsItsStatusAndLineAndStoresNothing) {
  const std::string content = "line one\r\nline two\r\n";
  const std::string whole = BrowserBody("a.txt", content);
  const std::string unfinished = whole.substr(0, whole.find("\r\n--" + kBoundary + "\r\n"));
  const std::string file_part_only = FilePartOnly("a.txt", content);
  dir.MakeFolder("in/folder");
  enum Folder { kInFolder, kNoFolder, kMissingFolder };
  struct Case {
    const char* label;
    int enabled;
    Folder folder;
    std::string content_type;
    std::string body;
    std::string status;
    std::string line;    // the page's line
    std::string stored;  // the name stored, or empty for a refusal
  } cases[] = {
      {"uploads disabled", 0, kInFolder, kMultipart, whole, "403 Forbidden", "Not stored: uploads are off", ""},
      {"no upload folder", 1, kNoFolder, kMultipart, whole, "403 Forbidden", "Not stored: uploads are off", ""},
      {"upload folder missing", 1, kMissingFolder, kMultipart, whole, "500 Internal Server Error",
       "Not stored: a.txt: no upload folder", ""},
      {"form urlencoded", 1, kInFolder, "application/x-www-form-urlencoded", "filetoupload=a.txt&submit=UploadNow",
       "400 Bad Request", "Not stored: not a form upload (multipart/form-data)", ""},
      {"no boundary", 1, kInFolder, "multipart/form-data", whole, "400 Bad Request",
       "Not stored: no boundary in the form's Content-Type", ""},
      {"empty boundary", 1, kInFolder, "multipart/form-data; boundary=", whole, "400 Bad Request",
       "Not stored: no boundary in the form's Content-Type", ""},
      {"no file chosen", 1, kInFolder, kMultipart, BrowserBody("", ""), "400 Bad Request",
       "Not stored: no file in the form", ""},
      {"hidden name", 1, kInFolder, kMultipart, BrowserBody(".profile", content), "400 Bad Request",
       "Not stored: .profile: name refused", ""},
      {"temporary name", 1, kInFolder, kMultipart, BrowserBody(".wyr-upload-1-1", content), "400 Bad Request",
       "Not stored: .wyr-upload-1-1: name refused", ""},
      {"name too long", 1, kInFolder, kMultipart, BrowserBody(std::string(300, 'n'), content), "400 Bad Request",
       "Not stored: " + std::string(300, 'n') + ": name refused: too long", ""},
      {"name of a folder", 1, kInFolder, kMultipart, BrowserBody("folder", content), "500 Internal Server Error",
       "Not stored: folder: a folder has that name", ""},
      {"name with markup", 1, kInFolder, kMultipart, BrowserBody(".<b>&amp;", content), "400 Bad Request",
       "Not stored: .&lt;b&gt;&amp;amp;: name refused", ""},
      {"body ends without delimiter", 1, kInFolder, kMultipart, unfinished, "400 Bad Request",
       "Not stored: a.txt: the body ended before the file's closing line", ""},
      {"boundary in capitals", 1, kInFolder, "multipart/form-data; BOUNDARY=" + kBoundary, whole, "200 OK",
       Stored("a.txt"), "a.txt"},
      {"media type in capitals", 1, kInFolder, "Multipart/Form-Data; boundary=" + kBoundary, whole, "200 OK",
       Stored("a.txt"), "a.txt"},
      {"parameters after boundary", 1, kInFolder, kMultipart + "; charset=UTF-8", whole, "200 OK", Stored("a.txt"),
       "a.txt"},
      {"name with spaces and UTF-8", 1, kInFolder, kMultipart, BrowserBody("r\xc3\xa9sum\xc3\xa9 2024 (1).txt", content),
       "200 OK", Stored("r\xc3\xa9sum\xc3\xa9 2024 (1).txt"), "r\xc3\xa9sum\xc3\xa9 2024 (1).txt"},
      {"name with markup, stored", 1, kInFolder, kMultipart, BrowserBody("<i>&amp;\\x.txt", content), "200 OK",
       Stored("x.txt"), "x.txt"},
      {"file part only", 1, kInFolder, kMultipart, file_part_only + "\r\n", "200 OK", Stored("a.txt"), "a.txt"},
      {"closing line without its line break", 1, kInFolder, kMultipart, file_part_only, "200 OK", Stored("a.txt"),
       "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string folder = c.folder == kInFolder ? in : c.folder == kNoFolder ? "" : in + "/absent";
    server.EnableUpload(folder, c.enabled);
    Reply reply = SendInPieces({Post(c.body, c.content_type)});
    EXPECT_EQ(reply.error, 0);
    ExpectAnswer(reply.raw, c.status, {c.line}, c.label);
    std::set<std::string> expected{"folder"};
    if (!c.stored.empty()) expected.insert(c.stored);
    EXPECT_EQ(Names(in), expected);
    if (!c.stored.empty()) {
      EXPECT_EQ(ReadFile(in + "/" + c.stored), content);
      std::remove((in + "/" + c.stored).c_str());
    }
    EXPECT_TRUE(ListFolder(share).empty());
  }
}

// Bodies as scripts and forms send them, whole and byte by byte: each stores its file whole,
// under the whole name the client gave.
TEST_F(UploadTest, BodiesAsClientsSendThemAreStoredWhole) {
  const std::string field = "Content-Disposition: form-data; name=";
  struct Case {
    const char* label;
    std::string boundary;
    std::string body;  // "{b}" stands for the boundary
    std::string name;
    std::string content;
  } cases[] = {
      {"quoted name with a semicolon", kBoundary,
       "--{b}\r\n" + field + "\"file\"; filename=\"report; final.txt\"\r\n\r\nfinal\r\n--{b}--\r\n",
       "report; final.txt", "final"},
      {"another name that shares the part before the semicolon", kBoundary,
       "--{b}\r\n" + field + "\"file\"; filename=\"report; draft.txt\"\r\n\r\ndraft\r\n--{b}--\r\n",
       "report; draft.txt", "draft"},
      // Python requests with data= and files=: the text fields come first.
      {"text fields first", "7d3f0c1e9a2b4c5d",
       "--{b}\r\n" + field + "\"note\"\r\n\r\nsee --{b} below\r\n--{b}\r\n" + field + "\"tag\"\r\n\r\n\r\n--{b}\r\n" + field +
           "\"upload\"; filename=\"data.csv\"\r\nContent-Type: text/csv\r\n\r\na,b\r\n1,2\r\n--{b}--\r\n",
       "data.csv", "a,b\r\n1,2"},
      // A short boundary from a script: content lines that hold it are content.
      {"lines holding a short boundary", "x",
       "--{b}\r\n" + field + "\"f\"; filename=\"notes.txt\"\r\n\r\n--x-ray\r\nx marks\r\n--xx\r\nsee --x\r\n--x--y\r\n"
       "\r\n--{b}--\r\n",
       "notes.txt", "--x-ray\r\nx marks\r\n--xx\r\nsee --x\r\n--x--y\r\n"},
      {"UTF-8 name with a semicolon", kBoundary,
       "--{b}\r\n" + field + "\"filetoupload\"; filename=\"caf\xC3\xA9; \xE2\x98\x95 \xCE\xB1.txt\"\r\n\r\n\xE2\x98\x95\r\n--{b}--\r\n",
       "caf\xC3\xA9; \xE2\x98\x95 \xCE\xB1.txt", "\xE2\x98\x95"},
  };
  std::set<std::string> stored;
  for (const Case& c : cases) {
    std::string body = c.body;
    for (size_t at; (at = body.find("{b}")) != std::string::npos;) body.replace(at, 3, c.boundary);
    const std::string request = Post(body, "multipart/form-data; boundary=" + c.boundary);
    stored.insert(c.name);
    for (bool bytes : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (bytes ? ", byte by byte" : ", whole"));
      Reply reply = SendInPieces(bytes ? CutIntoBytes(request, "") : Whole(request, ""), bytes ? 100us : 0us);
      EXPECT_EQ(reply.error, 0);
      std::string line = Stored("");
      ascii::AppendHtml(line, c.name);
      ExpectAnswer(reply.raw, "200 OK", {line});
      EXPECT_EQ(ReadFile(in + "/" + c.name), c.content);
      EXPECT_EQ(Names(in), stored);
    }
  }
}

TEST_F(UploadTest, UploadReplacesAFileAndAFailedOneKeepsIt) {
  const std::string path = dir.Write("in/notes.txt", "the old notes\n");
  enum End { kWhole, kAfterContent, kInsideHead };  // where the body ends
  struct Case {
    const char* label;
    std::string content;
    End end;
    std::string status;
    std::string line;
  } cases[] = {
      {"replaced", TrickyContent(5000, 3), kWhole, "200 OK", Stored("notes.txt")},
      {"body ends after the content", TrickyContent(6000, 4), kAfterContent, "400 Bad Request",
       "Not stored: notes.txt: the body ended before the file's closing line"},
      {"body ends inside the part head", "", kInsideHead, "400 Bad Request", "Not stored: no file in the form"},
      {"replaced by an empty file", "", kWhole, "200 OK", Stored("notes.txt")},
  };
  std::string expected = "the old notes\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body = BrowserBody("notes.txt", c.content);
    if (c.end == kAfterContent) body.resize(body.find("\r\n--" + kBoundary + "\r\n"));
    if (c.end == kInsideHead) body.resize(body.find("filename="));
    Reply reply = SendInPieces(CutAt(Post(body), {700, 3000}));
    ExpectAnswer(reply.raw, c.status, {c.line});
    if (c.end == kWhole) expected = c.content;
    EXPECT_TRUE(ReadFile(path) == expected);
    EXPECT_EQ(Names(in), std::set<std::string>{"notes.txt"});
  }
}

TEST_F(UploadTest, PeerGoneMidBodyLeavesNothingBehind) {
  dir.Write("in/kept.txt", "kept\n");
  struct Case {
    const char* label;
    const char* name;
    bool reset;  // SO_LINGER 0: the close sends a reset instead of a FIN
  } cases[] = {
      {"closed, new name", "new.bin", false},
      {"reset, new name", "new.bin", true},
      {"closed, existing name", "kept.txt", false},
      {"reset, existing name", "kept.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int baseline = CountOpenDescriptors();
    const std::string body = BrowserBody(c.name, TrickyContent(100 * 1024, 5));
    int fd = Connect(server.port());
    ASSERT_TRUE(SendAll(fd, PostHead(body.size()) + body.substr(0, 5000)));
    ASSERT_TRUE(WaitForTemporary(1));
    if (c.reset) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
    EXPECT_TRUE(server.PumpUntil([&] { return CountTemporary(in) == 0 && CountOpenDescriptors() == baseline; }, 5000))
        << CountOpenDescriptors() << " descriptors open, " << baseline << " before";
    EXPECT_EQ(Names(in), std::set<std::string>{"kept.txt"});
    EXPECT_EQ(ReadFile(in + "/kept.txt"), "kept\n");
  }
  // The names are free again.
  const std::string again = TrickyContent(2000, 6);
  ExpectAnswer(SendInPieces({Post(BrowserBody("new.bin", again))}).raw, "200 OK", {Stored("new.bin")});
  EXPECT_TRUE(ReadFile(in + "/new.bin") == again);
}

TEST_F(UploadTest, PeerGoneRightAfterAWholeBodyLeavesTheFileWholeOrAbsent) {
  // A client that does not wait for the answer. After a FIN the whole body is still read and
  // stored; after a reset the kernel may drop what was not read yet, but a file is never left
  // half written.
  struct Case {
    const char* label;
    bool reset;
  } cases[] = {{"closed", false}, {"reset", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int baseline = CountOpenDescriptors();
    const std::string content = TrickyContent(300 * 1024, 14);
    int fd = Connect(server.port());
    server.RunClient([&] { ASSERT_TRUE(SendAll(fd, Post(BrowserBody("sent.bin", content)))); });
    // The kernel may have taken the whole body before the server read any of it.
    ASSERT_TRUE(server.PumpUntil([&] { return CountTemporary(in) > 0 || FileExists(in + "/sent.bin"); }, 3000));
    if (c.reset) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
    EXPECT_TRUE(server.PumpUntil([&] { return CountTemporary(in) == 0 && CountOpenDescriptors() == baseline; }, 5000))
        << CountOpenDescriptors() << " descriptors open, " << baseline << " before";
    if (!c.reset || FileExists(in + "/sent.bin")) {
      EXPECT_TRUE(ReadFile(in + "/sent.bin") == content);
    }
    std::remove((in + "/sent.bin").c_str());
  }
}

TEST_F(UploadTest, InterleavedUploadsOnTwoConnectionsAreBothStored) {
  const std::string first = TrickyContent(64 * 1024, 7);
  const std::string second = TrickyContent(80 * 1024 + 1, 8);
  const std::string requests[] = {Post(BrowserBody("first.bin", first)), Post(BrowserBody("second.bin", second))};
  Reply replies[2];
  server.RunClient([&] {
    int fds[2] = {Connect(server.port()), Connect(server.port())};
    constexpr size_t kSlice = 3000;
    size_t sent[2] = {0, 0};
    for (int i : {0, 1}) {
      SendAll(fds[i], requests[i].substr(0, kSlice));
      sent[i] = kSlice;
    }
    // Both uploads are under way before either goes on.
    for (int tries = 0; tries < 500 && CountTemporary(in) < 2; ++tries) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(CountTemporary(in), 2u);
    while (sent[0] < requests[0].size() || sent[1] < requests[1].size()) {
      for (int i : {0, 1}) {
        if (sent[i] >= requests[i].size()) continue;
        SendAll(fds[i], requests[i].substr(sent[i], kSlice));
        sent[i] += kSlice;
      }
      std::this_thread::sleep_for(200us);
    }
    for (int i : {0, 1}) {
      replies[i] = ReadReply(fds[i]);
      close(fds[i]);
    }
  });
  for (int i : {0, 1}) {
    EXPECT_EQ(replies[i].error, 0);
    ExpectAnswer(replies[i].raw, "200 OK", {Stored(i == 0 ? "first.bin" : "second.bin")});
  }
  EXPECT_TRUE(ReadFile(in + "/first.bin") == first);
  EXPECT_TRUE(ReadFile(in + "/second.bin") == second);
  EXPECT_EQ(Names(in), (std::set<std::string>{"first.bin", "second.bin"}));
}

TEST_F(UploadTest, SecondUploadOfANameInProgressFailsAndTheFirstIsStored) {
  const std::string first = TrickyContent(50 * 1024, 9);
  const std::string request = Post(BrowserBody("same.bin", first));
  int holder = Connect(server.port());
  ASSERT_TRUE(SendAll(holder, request.substr(0, 4000)));
  ASSERT_TRUE(WaitForTemporary(1));

  Reply second = SendInPieces({Post(BrowserBody("same.bin", "the second one"))});
  EXPECT_EQ(second.error, 0);
  ExpectAnswer(second.raw, "409 Conflict", {"Not stored: same.bin: another upload of that name is in progress"});
  EXPECT_EQ(CountTemporary(in), 1u);  // the first upload's file is untouched
  EXPECT_FALSE(FileExists(in + "/same.bin"));

  Reply reply;
  server.RunClient([&] {
    SendAll(holder, request.substr(4000));
    reply = ReadReply(holder);
    close(holder);
  });
  EXPECT_EQ(reply.error, 0);
  ExpectAnswer(reply.raw, "200 OK", {Stored("same.bin")});
  EXPECT_TRUE(ReadFile(in + "/same.bin") == first);
  EXPECT_EQ(Names(in), std::set<std::string>{"same.bin"});
}

// The server runs in a child process whose files may not grow past kFileLimit bytes; the
// test talks to it from this process.
TEST(UploadWriteFailure, WriteRefusedByTheFileSystemFailsAndRemovesThePartialFile) {
  constexpr rlim_t kFileLimit = 64 * 1024;
  TempDir dir;
  const std::string share = dir.MakeFolder("share");
  const std::string in = dir.MakeFolder("in");
  const std::string kept = dir.Write("in/kept.bin", "the file that was there\n");
  int port_pipe[2], stop_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  ASSERT_EQ(pipe(stop_pipe), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{kFileLimit, kFileLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    // A thread of its own gives the server a loop that shares nothing with the parent's.
    int status = 3;
    std::thread run([&] {
      try {
        TestServer server(share);
        server.EnableUpload(in);
        int port = server.port();
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) return;
        server.PumpUntil([&] {
          pollfd stop{stop_pipe[0], POLLIN, 0};
          return poll(&stop, 1, 0) > 0;  // the parent closed its end
        }, 30000);
        status = 0;
      } catch (...) {
      }
    });
    run.join();
    _exit(status);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  // However this test ends, the child is told to stop and is waited for.
  struct Reaper {
    int stop_fd;
    pid_t pid;
    int status = -1;
    int Stop() {
      if (stop_fd >= 0) {
        close(stop_fd);
        stop_fd = -1;
        waitpid(pid, &status, 0);
      }
      return status;
    }
    ~Reaper() { Stop(); }
  } reaper{stop_pipe[1], child};
  int port = 0;
  pollfd ready{port_pipe[0], POLLIN, 0};
  ASSERT_GT(poll(&ready, 1, 10000), 0);
  ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  auto upload = [&](const Files& files) {
    int fd = Connect(port);
    EXPECT_TRUE(SendAll(fd, Post(BrowserBody(files))));
    Reply reply = ReadReply(fd);
    close(fd);
    EXPECT_EQ(reply.error, 0) << strerror(reply.error);
    return reply.raw;
  };
  // Under the limit: stored as usual.
  const std::string small = TrickyContent(kFileLimit / 2, 10);
  std::string stored = upload({{"small.bin", small}});
  // Past the limit, for a new name between two that fit, and over an existing one.
  const std::string before = TrickyContent(kFileLimit - 1, 13);
  const std::string after = TrickyContent(100, 14);
  std::string refused_new = upload({{"before.bin", before}, {"large.bin", TrickyContent(4 * kFileLimit, 11)},
                                    {"after.bin", after}});
  std::string refused_kept = upload({{"kept.bin", TrickyContent(2 * kFileLimit, 12)}});

  close(port_pipe[0]);
  int status = reaper.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_TRUE(stored.starts_with("HTTP/1.0 200 OK\r\n")) << stored;
  EXPECT_TRUE(stored.ends_with("\r\n\r\n" + UploadPage(true, {Stored("small.bin")}))) << stored;
  EXPECT_TRUE(ReadFile(in + "/small.bin") == small);
  // One file lost takes none of the others with it.
  EXPECT_TRUE(refused_new.starts_with("HTTP/1.0 413 Payload Too Large\r\n")) << refused_new;
  EXPECT_TRUE(refused_new.ends_with("\r\n\r\n" + UploadPage(false, {Stored("before.bin"),
                                                                   "Not stored: large.bin: file size limit reached",
                                                                   Stored("after.bin")})))
      << refused_new;
  EXPECT_TRUE(ReadFile(in + "/before.bin") == before);
  EXPECT_TRUE(ReadFile(in + "/after.bin") == after);
  EXPECT_TRUE(refused_kept.starts_with("HTTP/1.0 413 Payload Too Large\r\n")) << refused_kept;
  EXPECT_TRUE(refused_kept.ends_with(
      "\r\n\r\n" + UploadPage(false, {"Not stored: kept.bin: file size limit reached"})))
      << refused_kept;
  EXPECT_EQ(ReadFile(kept), "the file that was there\n");
  EXPECT_EQ(Names(in), (std::set<std::string>{"after.bin", "before.bin", "kept.bin", "small.bin"}));
}

// Runs `command` while the server pumps; what it printed, or "" when it failed.
std::string RunCommand(TestServer& server, const std::string& command) {
  std::string output;
  int status = -1;
  server.RunClient([&] {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    status = pclose(pipe);
  });
  EXPECT_EQ(status, 0) << command;
  return output;
}

// Forms of several files as clients send them, over a real socket: every file part is
// stored, in order, byte for byte; one that fails is named with its reason, takes none of
// the others with it, and gives the answer its status.
TEST_F(UploadTest, EveryFileOfAFormIsStoredOrNamedWithItsReason) {
  const bool have_curl = system("curl --version >/dev/null 2>&1") == 0;
  const bool have_requests = system("python3 -c 'import requests' >/dev/null 2>&1") == 0;
  const std::string one = TrickyContent(300 * 1024 + 5, 21);
  const std::string two = TrickyContent(70 * 1024, 22);
  const std::string three = TrickyContent(1000, 23);
  const std::string sources = dir.MakeFolder("sources");
  dir.Write("sources/one.txt", one);
  dir.Write("sources/two.txt", two);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f2.htm";
  // The page, then "STATUS" and the code.
  const std::string curl = "curl -s -S --max-time 20 -w 'STATUS %{http_code}' -F a=@" + sources + "/one.txt -F b=@" +
                           sources + "/two.txt " + url;
  const std::string requests =
      "python3 -c 'import sys, requests\n"
      "r = requests.post(sys.argv[1], data={\"note\": \"see --x\", \"tag\": \"\"}, timeout=20,\n"
      "    files=[(\"filetoupload\", (\"one.txt\", open(sys.argv[2] + \"/one.txt\", \"rb\"))),\n"
      "           (\"filetoupload\", (\"caf\\u00e9 two.txt\", open(sys.argv[2] + \"/two.txt\", \"rb\")))])\n"
      "sys.stdout.buffer.write(r.content + b\"STATUS %d\" % r.status_code)' " + url + " " + sources;
  Files thousand;
  for (int i = 0; i < 1001; ++i) thousand.push_back({"f" + std::to_string(i), std::to_string(i)});
  std::vector<std::string> thousand_lines;
  for (int i = 0; i < 1000; ++i) thousand_lines.push_back(Stored("f" + std::to_string(i)));
  thousand_lines.push_back("Not stored: f1000: more files than one form may carry");

  struct Case {
    const char* label;
    std::string command;  // run instead of sending `files` as the browser does
    bool runs;
    Files files;
    std::string status;
    std::vector<std::string> lines;
    Files stored;
  } cases[] = {
      {"curl with two -F files", curl, have_curl, {}, "200", {Stored("one.txt"), Stored("two.txt")},
       {{"one.txt", one}, {"two.txt", two}}},
      {"requests with files=[...] and data=", requests, have_requests, {}, "200",
       {Stored("one.txt"), Stored("caf\xc3\xa9 two.txt")}, {{"one.txt", one}, {"caf\xc3\xa9 two.txt", two}}},
      {"the browser's multiple field", "", true, {{"one.txt", one}, {"two.txt", two}, {"three.txt", three}}, "200",
       {Stored("one.txt"), Stored("two.txt"), Stored("three.txt")},
       {{"one.txt", one}, {"two.txt", two}, {"three.txt", three}}},
      {"one good and one refused", "", true, {{"one.txt", one}, {".env", two}}, "400",
       {Stored("one.txt"), "Not stored: .env: name refused"}, {{"one.txt", one}}},
      {"a refused one between two good ones", "", true, {{"one.txt", one}, {"../.ssh", two}, {"three.txt", three}},
       "400", {Stored("one.txt"), "Not stored: .ssh: name refused", Stored("three.txt")},
       {{"one.txt", one}, {"three.txt", three}}},
      {"the same name twice: the last one stays", "", true, {{"one.txt", one}, {"one.txt", three}}, "200",
       {Stored("one.txt"), Stored("one.txt")}, {{"one.txt", three}}},
      {"more files than a form may carry", "", true, thousand, "413", thousand_lines,
       Files(thousand.begin(), thousand.begin() + 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.runs) {
      ADD_FAILURE() << "the client is not installed";
      continue;
    }
    std::string status, page;
    if (!c.command.empty()) {
      const std::string output = RunCommand(server, c.command);
      const size_t at = output.rfind("STATUS ");
      ASSERT_NE(at, std::string::npos) << output;
      page = output.substr(0, at);
      status = output.substr(at + 7);
    } else {
      const std::string request = Post(BrowserBody(c.files));
      std::vector<size_t> edges;
      for (size_t at = 1000; at < request.size(); at += 1000 + at % 7) edges.push_back(at);
      const Response r = ParseResponse(SendInPieces(CutAt(request, edges), 0us).raw);
      status = r.status_line.substr(9, 3);
      page = r.body;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(page == UploadPage(c.status == "200", c.lines)) << page.substr(0, 2000);
    std::set<std::string> names;
    for (const auto& [name, content] : c.stored) {
      EXPECT_TRUE(ReadFile(in + "/" + name) == content) << name;
      names.insert(name);
    }
    EXPECT_EQ(Names(in), names);
    for (const std::string& name : names) std::remove((in + "/" + name).c_str());
  }
}

// curl posts the form as browsers do; with a body of several MiB it first asks whether to go
// on (Expect: 100-continue), and the server says so at once instead of letting it wait.
TEST_F(UploadTest, CurlUploadIsStoredByteForByte) {
  if (system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string content = TrickyContent(4 * 1024 * 1024 + 11, 13);
  const std::string source = dir.Write("outside/data.bin", content);
  const std::string trace = dir.path() + "/curl.trace";
  std::string output;
  int status = -1;
  server.RunClient([&] {
    std::string command = "curl -s -S -v --max-time 20 -F filetoupload=@" + source + " http://127.0.0.1:" +
                          std::to_string(server.port()) + "/ 2>" + trace;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    status = pclose(pipe);
  });
  EXPECT_EQ(status, 0) << ReadFile(trace);
  EXPECT_EQ(output, UploadPage(true, {Stored("data.bin")}));
  EXPECT_TRUE(ReadFile(in + "/data.bin") == content);
  EXPECT_EQ(Names(in), std::set<std::string>{"data.bin"});
  const std::string log = ReadFile(trace);
  EXPECT_NE(log.find("Expect: 100-continue"), std::string::npos);
  EXPECT_NE(log.find("< HTTP/1.1 100 Continue"), std::string::npos);
}

}  // namespace

namespace {

// A visitor's upload must not take over a folder's page: a name the folder's default-entry
// lookup would pick is refused, and the folder still lists, also where the upload folder lies
// outside the shared folder and a link in it leads there.
TEST_F(UploadTest, DefaultEntryNamesAreRefusedInEveryUploadFolder) {
  const std::string sub = dir.MakeFolder("share/sub");
  ASSERT_EQ(symlink(in.c_str(), (share + "/pub").c_str()), 0);
  struct Case {
    const char* label;
    std::string folder;
    std::string page;  // the URL of the folder's page
    std::string name;
    bool stored;
  } cases[] = {
      {"INDEX.HTML into the shared root", share, "/", "INDEX.HTML", false},
      {"index.html into the shared root", share, "/", "index.html", false},
      {"Default.Htm into a folder below it", sub, "/sub/", "Default.Htm", false},
      {"default.exe, a default program", sub, "/sub/", "default.exe", false},
      {"DEFAULT.BAT", share, "/", "DEFAULT.BAT", false},
      {"a name that only begins like one", share, "/", "index.html.txt", true},
      {"index.html into a folder outside that a link in the share reaches", in, "/pub/", "index.html", false},
      {"index.htm outside the shared folder, spelled with \"..\"", sub + "/../../in", "/pub/", "index.htm", false},
      {"a name that only begins like one, through the link", in, "/pub/", "index.html.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.EnableUpload(c.folder);
    Reply reply = SendInPieces({Post(BrowserBody(c.name, "<p>a visitor's page</p>"))});
    ExpectAnswer(reply.raw, c.stored ? "200 OK" : "400 Bad Request",
                 {c.stored ? Stored(c.name) : "Not stored: " + c.name + ": name refused: it would become the folder's page"});
    EXPECT_EQ(FileExists(c.folder + "/" + c.name), c.stored);
    if (!c.page.empty()) {
      Response page = server.Get("GET " + c.page + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK") << "the folder's page is " << page.Header("Location");
      EXPECT_NE(page.body.find("<pre>"), std::string::npos) << "no listing";
    }
    std::remove((c.folder + "/" + c.name).c_str());
  }
}

// Uploads whose head has arrived and whose body has not: each costs what an idle connection
// and its request do, not a body buffer of its own.
TEST_F(UploadTest, PendingUploadsHoldNoBodyBufferEach) {
  constexpr int kPending = 2000;
  // Each pending upload costs a descriptor on both ends, all in this process.
  if (!RaiseDescriptorLimit(2 * kPending + 200)) GTEST_SKIP() << "the descriptor limit is too low";
  const std::string head = PostHead(BrowserBody("pending.bin", std::string(1000, 'p')).size());
  // One upload first, so that what every body shares is in place before the count.
  Reply first = SendInPieces({Post(BrowserBody("first.bin", "x"))});
  ExpectAnswer(first.raw, "200 OK", {Stored("first.bin")});
  const int baseline = CountOpenDescriptors();
  const long before = ResidentKiB();
  std::vector<int> pending;
  server.RunClient([&] {
    for (int i = 0; i < kPending; ++i) {
      // Spread over loopback addresses: one address may have 256 bodies in progress.
      int fd = ConnectFrom(LoopbackAddress(i / 200), server.port());
      if (fd < 0 || !SendAll(fd, head)) break;
      pending.push_back(fd);
    }
  });
  ASSERT_EQ(static_cast<int>(pending.size()), kPending);
  EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() >= baseline + 2 * kPending; }, 20000));
  server.PumpUntil([] { return false; }, 200);  // every head is read
  const long per_upload = (ResidentKiB() - before) / kPending;
  // 261 KiB each when every pending upload held a 256 KiB receive buffer.
  EXPECT_LT(per_upload, 64) << per_upload << " KiB of memory per pending upload";
  for (int fd : pending) close(fd);
  EXPECT_TRUE(server.PumpUntil([&] { return CountOpenDescriptors() == baseline; }, 20000));
}

// wyr_host under a file size limit (ulimit -f): an upload that would pass it fails like a
// full disk, with a status that says so and a line on stderr that counts every byte written
// before the limit, and the host goes on serving.
TEST(HostUploads, UploadPastAFileSizeLimitFailsAndTheHostServesOn) {
  constexpr rlim_t kFileLimit = 64 * 1024;
  TempDir dir;
  const std::string in = dir.MakeFolder("in");
  const std::string kept = dir.Write("in/kept.bin", "the file that was there\n");
  const std::string errors_path = dir.path() + "/errors.log";
  const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  HostProcess host(
      {.folder = dir.MakeFolder("share"), .upload_dir = in, .max_file_size = kFileLimit, .errors = errors});
  close(errors);
  ASSERT_TRUE(host.WaitUntilListening());
  auto upload = [&](const std::string& name, const std::string& content) {
    int fd = Connect(host.port());
    EXPECT_TRUE(SendAll(fd, Post(BrowserBody(name, content))));
    Reply reply = ReadReply(fd);
    close(fd);
    EXPECT_EQ(reply.error, 0) << strerror(reply.error);
    return reply.raw;
  };
  for (const char* name : {"large.bin", "kept.bin"}) {
    std::string raw = upload(name, TrickyContent(4 * kFileLimit, 15));
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 413 Payload Too Large\r\n")) << name << ": " << raw;
    EXPECT_TRUE(raw.ends_with(
        "\r\n\r\n" + UploadPage(false, {"Not stored: " + std::string(name) + ": file size limit reached"})))
        << name << ": " << raw;
  }
  const std::string small = TrickyContent(kFileLimit / 2, 16);
  EXPECT_TRUE(upload("small.bin", small).ends_with("\r\n\r\n" + UploadPage(true, {Stored("small.bin")})));
  EXPECT_EQ(waitpid(host.pid(), nullptr, WNOHANG), 0) << "the host has ended";
  EXPECT_TRUE(ReadFile(in + "/small.bin") == small);
  EXPECT_EQ(ReadFile(kept), "the file that was there\n");
  EXPECT_EQ(Names(in), (std::set<std::string>{"kept.bin", "small.bin"}));
  // Every byte up to the limit went into the file before the write that failed.
  const std::string failed = "\": file size limit reached: " + std::string(strerror(EFBIG)) + ", after " +
                             std::to_string(kFileLimit) + " bytes\n";
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = ReadFile(errors_path);
    return log.find("failed: \"large.bin" + failed) != std::string::npos &&
           log.find("failed: \"kept.bin" + failed) != std::string::npos;
  }, 10000)) << ReadFile(errors_path);
}

// wyr_host stopped with a signal while uploads arrive, one of them over an existing file:
// the host ends at once and the upload folder is exactly as it was, whether the uploads were
// written to unnamed files or, where the file system has none, to hidden temporary ones.
TEST(HostUploads, StoppingTheHostMidUploadLeavesTheFolderAsItWas) {
  struct Case {
    const char* label;
    int signal;
    bool unnamed_files;
  } cases[] = {
      {"SIGTERM", SIGTERM, true},
      {"SIGINT", SIGINT, true},
      {"SIGTERM, no unnamed files", SIGTERM, false},
      {"SIGINT, no unnamed files", SIGINT, false},
      {"SIGHUP (the terminal closed), no unnamed files", SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string in = dir.MakeFolder("share/in");
    const std::string kept = dir.Write("share/in/kept.bin", "the file that was there\n");
    // The preload comes before the sanitizer runtime in the sanitizer build.
    HostProcess::Options options{.folder = dir.path() + "/share",
                                 .upload_dir = in,
                                 .environment = {SanitizerOptions(":verify_asan_link_order=0")}};
    if (!c.unnamed_files) options.environment.push_back(std::string("LD_PRELOAD=") + WYR_NO_UNNAMED_FILES);
    HostProcess host(options);
    ASSERT_TRUE(host.WaitUntilListening());
    std::vector<int> clients;
    for (const char* name : {"kept.bin", "new.bin"}) {
      const std::string request = Post(BrowserBody(name, TrickyContent(4 * 1024 * 1024, 17)));
      int fd = Connect(host.port());
      ASSERT_TRUE(SendAll(fd, request.substr(0, request.size() / 2)));
      clients.push_back(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return FilesOpenIn(in, host.pid()) == 2; }, 10000)) << "the uploads did not begin";
    size_t hidden = 0;
    for (const std::string& name : ListFolder(in)) hidden += name.rfind(kTemporaryPrefix, 0) == 0 ? 1 : 0;
    EXPECT_EQ(hidden, c.unnamed_files ? 0u : 2u) << "where the uploads were written";

    const pid_t pid = host.pid();
    const int status = host.Stop(c.signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << " of " << pid;
    EXPECT_EQ(Names(in), std::set<std::string>{"kept.bin"});
    EXPECT_EQ(ReadFile(kept), "the file that was there\n");
    for (int fd : clients) close(fd);
  }
}

// A host killed outright mid-upload where the file system has no unnamed files leaves its
// hidden temporary file; the next host to start on that upload folder removes it and says so.
TEST(HostUploads, TemporaryFileOfAHostKilledMidUploadGoesAtTheNextStart) {
  TempDir dir;
  const std::string in = dir.MakeFolder("share/in");
  dir.Write("share/in/kept.bin", "the file that was there\n");
  const std::vector<std::string> environment = {std::string("LD_PRELOAD=") + WYR_NO_UNNAMED_FILES,
                                                SanitizerOptions(":verify_asan_link_order=0")};
  int client = -1;
  {
    HostProcess host({.folder = dir.path() + "/share", .upload_dir = in, .environment = environment});
    ASSERT_TRUE(host.WaitUntilListening());
    const std::string request = Post(BrowserBody("new.bin", TrickyContent(1024 * 1024, 18)));
    client = Connect(host.port());
    ASSERT_TRUE(SendAll(client, request.substr(0, request.size() / 2)));
    ASSERT_TRUE(WaitFor([&] { return FilesOpenIn(in, host.pid()) == 1; }, 10000)) << "the upload did not begin";
    const int status = host.Stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  }
  close(client);
  size_t left = 0;
  for (const std::string& name : ListFolder(in)) left += name.rfind(kTemporaryPrefix, 0) == 0 ? 1 : 0;
  ASSERT_EQ(left, 1u) << "the killed host left no temporary file";

  const std::string out_path = dir.path() + "/out.log";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  HostProcess again({.folder = dir.path() + "/share", .upload_dir = in, .environment = environment, .output = out});
  close(out);
  ASSERT_TRUE(again.WaitUntilListening());
  EXPECT_NE(ReadFile(out_path).find("\n  removed 1 temporary file left there by uploads cut off in an earlier run\n"),
            std::string::npos)
      << ReadFile(out_path);
  EXPECT_EQ(Names(in), std::set<std::string>{"kept.bin"});
}

}  // namespace
