// Serving files over a real socket: the exact bytes of file answers, conditional requests,
// errors, HEAD, redirects (default entries, a folder without its "/"), program and query
// rules, containment, names holding "\", hidden entries, the image prefix, content types,
// the charset of text files, and file times beyond the range of HTTP dates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/module_state.h"
#include "common/http_date.h"
#include "platform/extension_register.h"
#include "platform/file_system.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using namespace wyrtest;

constexpr int64_t kFileTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Sets access and modification time alike, in whole seconds. HTTP dates carry no fraction, so an
// If-Modified-Since holding the same second can be exactly equal to the file's time.
void SetTime(const std::string& path, int64_t seconds) {
  timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  utimes(path.c_str(), times);
}

// Builds one shared folder with an entry for each rule under test, plus siblings outside it that
// must stay out of reach. Tests may add files of their own, since the server looks entries up when
// a request comes.
class ServingTest : public ::testing::Test {
 protected:
  // The server is handed the path of share before the body below creates anything in it, so the
  // entries need not exist when it starts.
  ServingTest() : server(dir.path() + "/share") {
    a_txt = dir.Write("share/a.txt", "hello\n");
    SetTime(a_txt, kFileTime);
    dir.Write("share/empty.txt", "");
    dir.Write("share/docs/a.txt", "docs a\n");
    dir.Write("share/docs/notes.txt", "notes\n");
    dir.Write("share/noext", "no extension\n");
    dir.Write("share/UPPER.TXT", "upper\n");
    dir.Write("share/archive.tar.gz", "gz");
    dir.Write("share/dotted.", "dot");
    dir.Write("share/odd.zzqq", "unknown");
    dir.Write("share/dir.x/plain", "plain");
    // tool.EXE and tool.exe are two files with different contents, which needs a file system that
    // tells letter case apart. On one that does not, the second write would replace the first.
    dir.Write("share/tool.EXE", "MZ");
    dir.Write("share/tool.exe", "MZ2");
    dir.Write("share/lib.dll", "lib");
    // Holds two default entries at once, so that the redirect shows which one wins: default.htm
    // goes before index.htm. In prog below, index.html goes before default.exe.
    dir.Write("share/both/index.htm", "index");
    dir.Write("share/both/default.htm", "default");
    dir.Write("share/prog/index.html", "index html");
    dir.Write("share/prog/default.exe", "exe");
    dir.Write("share/onlyprog/default.bat", "bat");
    dir.Write("share/my docs/index.html", "mine");
    dir.MakeFolder("share/plainfolder");
    dir.Write("share/.hidden", "secret");
    dir.Write("share/.git/config", "[core]");
    dir.Write("share/.git/index.html", "git index");
    dir.Write("share/docs/.secret", "secret");
    // The doubled backslash is C++ escaping: the name on disk holds a single one. The next entry's
    // name begins with two dots followed by a backslash, so it is one ordinary name inside share
    // and not a step up.
    dir.Write("share/back\\slash.txt", "backslash\n");
    dir.Write("share/..\\inside.txt", "inside\n");
    dir.Write("share/my folder/x.txt", "x");
    dir.Write("share/back\\folder/y.txt", "y");
    // This file and shareX lie beside share, not in it. The path of shareX begins with the text of
    // share's path, so a containment check that compared prefixes without the following "/" would
    // let it through.
    dir.Write("outside.txt", "outside");
    dir.Write("shareX/a.txt", "sibling");
    // A FIFO is neither a regular file nor a folder. Opening one for reading in the ordinary way
    // blocks until a writer comes, so the server has to answer 503 rather than wait.
    mkfifo((dir.path() + "/share/fifo").c_str(), 0644);
    // Read only once the server member has been built. The expected Server lines, and the
    // redirects for requests without a Host header, are made from this name.
    host = g_server->host_name;
  }

  // The head lines of `r` other than Date, which changes with every answer.
  static std::string HeadWithoutDate(const Response& r) {
    // Keeps the headers in the order they came, so comparing two results also checks the order of
    // the lines, not just their presence.
    std::string out = r.status_line + "\n";
    for (const auto& [name, value] : r.headers) {
      if (name != "Date") out += name + ": " + value + "\n";
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the folder exists before the server
  // that uses its path and is removed only after the server has gone.
  TempDir dir;
  TestServer server;
  std::string a_txt;
  std::string host;
};

TEST_F(ServingTest, FileAnswerIsExact) {
  Response r = server.Get("GET /a.txt HTTP/1.0\r\n\r\n");
  std::string date = r.Header("Date");
  // The date cannot be known beforehand, so it is taken from the answer and put into the expected
  // text. Its length is checked on its own: "Tue, 14 Nov 2023 22:13:20 GMT" is 29 characters.
  EXPECT_EQ(date.size(), 29u);
  EXPECT_EQ(r.raw, "HTTP/1.0 200 OK\r\nServer: " + host + "\r\nDate: " + date +
                       "\r\nContent-type: text/plain; charset=utf-8\r\nContent-length: 6\r\n"
                       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nAccept-Ranges: bytes\r\n\r\nhello\n");

  Response empty = server.Get("GET /empty.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(empty.Header("Content-length"), "0");
  EXPECT_EQ(empty.body, "");
  // The raw answer must stop at the empty line, so an empty file still gets a complete head, with
  // a length of 0 and nothing after it.
  EXPECT_TRUE(empty.raw.ends_with("\r\n\r\n"));
}

TEST_F(ServingTest, IfModifiedSinceDecidesBetween304And200) {
  // The file's time is 22:13:20 GMT: the same second or a later one gives 304, and 22:13:19 gives
  // 200. With its zone honoured, "22:13:20 +0200" would be 20:13:20 GMT, earlier than the file,
  // and would give 200; the expected 304 shows that the zone is not applied. A value that cannot
  // be parsed counts as no condition.
  struct Case {
    std::string since;
    std::string status;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", "HTTP/1.0 304 Not Modified"},        // equal
      {"Tuesday, 14-Nov-23 22:13:20 GMT", "HTTP/1.0 304 Not Modified"},      // RFC 850
      {"Tue Nov 14 22:13:20 2023", "HTTP/1.0 304 Not Modified"},             // asctime
      {"Tue, 14 Nov 2023 22:13:19 GMT", "HTTP/1.0 200 OK"},                  // one second earlier
      {"Fri, 01 Jan 2100 00:00:00 GMT", "HTTP/1.0 304 Not Modified"},        // future
      {"Tue, 14 Nov 2023 22:13:20 +0200", "HTTP/1.0 304 Not Modified"},      // zone ignored
      {"yesterday", "HTTP/1.0 200 OK"},                                      // unparsable
      {"Tue, 14 Foo 2023 22:13:20 GMT", "HTTP/1.0 200 OK"},
  };
  for (const auto& c : cases) {
    Response r = server.Get("GET /a.txt HTTP/1.0\r\nIf-Modified-Since: " + c.since + "\r\n\r\n");
    EXPECT_EQ(r.status_line, c.status) << c.since;
    if (c.status.find("304") != std::string::npos) {
      // A 304 carries only the status, Server and Date: no Content-type, Content-length or
      // Last-Modified of the file it stands for.
      EXPECT_EQ(HeadWithoutDate(r), "HTTP/1.0 304 Not Modified\nServer: " + host + "\n");
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, "hello\n");
    }
  }
}

TEST_F(ServingTest, ErrorsAreFourLinesAndNoBody) {
  // One target for each kind of refusal: a path that leaves the shared folder, a name that does
  // not exist, a hidden entry, and an entry that is neither file nor folder.
  struct Case {
    std::string target;
    std::string status;
  } cases[] = {
      {"/../outside.txt", "400 Bad Request"},
      {"/docs/missing.txt", "404 Not Found"},
      {"/.hidden", "403 Forbidden"},
      {"/fifo", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    Response r = server.Get("GET " + c.target + " HTTP/1.0\r\n\r\n");
    // Compares the raw bytes, so any additional header, such as a Content-length, or any error
    // page would fail the test.
    EXPECT_EQ(r.raw, "HTTP/1.0 " + c.status + "\r\nServer: " + host + "\r\nDate: " + r.Header("Date") + "\r\n\r\n")
        << c.target;
  }
  Response put = server.Get("PUT /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(put.raw, "HTTP/1.0 501 Not Implemented\r\nServer: " + host + "\r\nDate: " + put.Header("Date") + "\r\n\r\n");
}

TEST_F(ServingTest, MethodsAreMatchedWithoutRegardToCase) {
  for (const char* method : {"get", "Get", "GET"}) {
    EXPECT_EQ(server.Get(std::string(method) + " /a.txt HTTP/1.0\r\n\r\n").body, "hello\n") << method;
  }
  // Besides unknown methods, this covers a POST to an ordinary file, with or without a
  // Content-Length, and a GET that brings a body. All are answered 501 although /a.txt exists.
  for (const char* request : {"DELETE /a.txt HTTP/1.0\r\n\r\n", "OPTIONS * HTTP/1.0\r\n\r\n",
                              "BREW /a.txt HTTP/1.0\r\n\r\n", "POST /a.txt HTTP/1.0\r\n\r\n",
                              "POST /a.txt HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
                              "GET /a.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"}) {
    EXPECT_EQ(server.Get(request).status_line, "HTTP/1.0 501 Not Implemented") << request;
  }
}

TEST_F(ServingTest, HeadGivesTheHeadAlone) {
  Response get = server.Get("GET /a.txt HTTP/1.0\r\n\r\n");
  Response head = server.Get("HEAD /a.txt HTTP/1.0\r\n\r\n");
  // The HEAD answer must still state the length of the body it leaves out, here 6, because the
  // same head is expected as for GET.
  EXPECT_EQ(HeadWithoutDate(head), HeadWithoutDate(get));
  EXPECT_EQ(head.body, "");
  // docs has no default entry, so this is the head of a listing. Unlike a file's head it has no
  // Content-length, Last-Modified or Accept-Ranges.
  Response folder = server.Get("HEAD /docs/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(folder.raw, "HTTP/1.0 200 OK\r\nServer: " + host + "\r\nDate: " + folder.Header("Date") +
                            "\r\nContent-type: text/html; charset=utf-8\r\n\r\n");
}

TEST_F(ServingTest, FoldersWithDefaultEntriesRedirect) {
  // Without a Host header the server has only its own name and port to build an absolute URL from.
  std::string base = "http://" + host + ":" + std::to_string(server.port());
  // A folder named without its "/" goes straight to the default entry, in one redirect and not
  // two. A default entry that is a program gets a "?" at its end, and the "%20" of the request
  // appears as a plain space in Location.
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/both", base + "/both/default.htm"},
      {"/both/", base + "/both/default.htm"},
      {"/prog", base + "/prog/index.html"},
      {"/onlyprog/", base + "/onlyprog/default.bat?"},
      {"/my%20docs/", base + "/my docs/index.html"},
  };
  for (const auto& c : cases) {
    Response r = server.Get("GET " + c.target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(HeadWithoutDate(r), "HTTP/1.0 302 Redirection\nServer: " + host + "\nLocation: " + c.location + "\n")
        << c.target;
    EXPECT_EQ(r.body, "");
  }
  // With a Host header the redirect names the host the client used.
  Response named = server.Get("GET /both HTTP/1.0\r\nHost: files.local:8123\r\n\r\n");
  // Port 8123 is not the one the test server was reached on: the header's value is used as it was
  // sent, port included.
  EXPECT_EQ(named.Header("Location"), "http://files.local:8123/both/default.htm");
  // The follow-up of a program redirect is refused: nothing is ever run.
  EXPECT_EQ(server.Get("GET /onlyprog/default.bat? HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 501 Not Implemented");
}

TEST_F(ServingTest, FolderWithoutItsSlashRedirectsToTheUrlWithIt) {
  const std::string base = "http://" + host + ":" + std::to_string(server.port());
  // Dot segments are resolved before the "/" is added, so /docs/../plainfolder leads to
  // /plainfolder/. A backslash is written as %5C again in Location, while a space is left decoded.
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/docs", base + "/docs/"},
      {"/docs/.", base + "/docs/"},
      {"/docs/../plainfolder", base + "/plainfolder/"},
      {"/my%20folder", base + "/my folder/"},  // spaces stay, as in every redirect
      {"/back%5Cfolder", base + "/back%5Cfolder/"},
      {"/.", base + "/"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      Response r = server.Get(std::string(method) + " " + c.target + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(HeadWithoutDate(r), "HTTP/1.0 302 Redirection\nServer: " + host + "\nLocation: " + c.location + "\n")
          << method << " " << c.target;
      EXPECT_EQ(r.body, "") << method << " " << c.target;
    }
  }
  EXPECT_EQ(server.Get("GET /docs HTTP/1.0\r\nHost: files.local:8123\r\n\r\n").Header("Location"),
            "http://files.local:8123/docs/");
  // Where the redirect leads, the folder is listed.
  Response folder = server.Get("GET /back%5Cfolder/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(folder.status_line, "HTTP/1.0 200 OK");
  // Links in the listing encode the backslash too, so following one leads back to the same file.
  EXPECT_NE(folder.body.find("href=\"/back%5Cfolder/y.txt\""), std::string::npos) << folder.body;
  // A default document, a query and a hidden folder are answered as before.
  EXPECT_EQ(server.Get("GET /both HTTP/1.0\r\n\r\n").Header("Location"), base + "/both/default.htm");
  // A query on a folder is refused before the missing "/" is considered, so this is 501 and not a
  // redirect.
  EXPECT_EQ(server.Get("GET /plainfolder?x HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 501 Not Implemented");
  // The check for hidden names comes before both redirects. Although .git holds an index.html, the
  // answer does not reveal that the folder is there to be listed or opened.
  EXPECT_EQ(server.Get("GET /.git HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 403 Forbidden");
}

TEST_F(ServingTest, TextFilesWhoseStartIsUtf8SayTheirCharset) {
  // Filler of exactly 1 KiB. Cutting it to 1023 or 1022 bytes places the bytes that follow right
  // at the edge of what is examined.
  const std::string ascii_kib(1024, 'a');
  // In cut-at-1k.txt the three-byte sequence E2 82 AC starts at offset 1023, so only E2 falls in
  // the first 1024 bytes; the file goes on, and the cut is forgiven. In cut-at-end-1k.txt, 1022 +
  // 2 bytes make the whole file, so its sequence is never completed. In invalid-in-1k.txt, E9 at
  // offset 1022 is followed by "t", which cannot continue a sequence, so it is wrong within the
  // KiB itself.
  struct Case {
    const char* name;
    // A hex escape takes in every hex digit that follows, so a literal is split where the next
    // letter is one: without the split, the "e" of "etc" would become part of the escape for AF.
    std::string content;
    std::string type;
  } cases[] = {
      {"utf8.txt", "r\xC3\xA9union \xE2\x80\x94 \xC3\xA9t\xC3\xA9\n", "text/plain; charset=utf-8"},
      {"latin1.txt", "r\xE9union \xE9t\xE9\n", "text/plain"},
      {"empty.txt", "", "text/plain; charset=utf-8"},
      // A sequence cut by the end of the first KiB of a longer file is whole further on; what
      // comes after that KiB does not count.
      {"cut-at-1k.txt", ascii_kib.substr(0, 1023) + "\xE2\x82\xAC and more", "text/plain; charset=utf-8"},
      {"latin1-after-1k.txt", ascii_kib + "caf\xE9", "text/plain; charset=utf-8"},
      {"invalid-in-1k.txt", ascii_kib.substr(0, 1022) + "\xE9t\xE9", "text/plain"},
      // Cut by the end of the file, also of one of exactly 1 KiB: not UTF-8.
      {"cut-at-end.txt", "abc\xE2\x82", "text/plain"},
      {"cut-at-end-1k.txt", ascii_kib.substr(0, 1022) + "\xE2\x82", "text/plain"},
      {"overlong.txt", "\xC0\xAF" "etc", "text/plain"},
      {"surrogate.txt", "\xED\xA0\x80", "text/plain"},
      {"style.css", "p::before { content: \"\xE2\x86\x92\" }", "text/css; charset=utf-8"},
      {"page.html", "<p>\xC3\xA9t\xC3\xA9", "text/html"},  // an HTML document declares its own
      {"picture.gif", "GIF89a", "image/gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write(std::string("share/") + c.name, c.content);
    // HEAD sends no content, yet the server must still examine the file's start to name the same
    // charset as GET does.
    for (const char* method : {"GET", "HEAD"}) {
      Response r = server.Get(std::string(method) + " /" + c.name + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << method;
      EXPECT_EQ(r.Header("Content-type"), c.type) << method;
    }
  }
  // A part of the file has the whole file's type.
  Response part = server.Get("GET /cut-at-1k.txt HTTP/1.0\r\nRange: bytes=1023-1025\r\n\r\n");
  EXPECT_EQ(part.status_line, "HTTP/1.0 206 Partial Content");
  EXPECT_EQ(part.Header("Content-type"), "text/plain; charset=utf-8");
  // Offsets 1023 to 1025 are the three bytes of the one character that straddles the KiB, which
  // confirms where the file was meant to be cut.
  EXPECT_EQ(part.body, "\xE2\x82\xAC");
}

TEST_F(ServingTest, QueriesAndProgramExtensions) {
  // With a query, a program extension in either letter case or a folder gives 501, and another
  // file gives 400. Even an empty query counts, as in /tool.exe?. Without a query a program is a
  // plain download.
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  } cases[] = {
      {"/tool.EXE?x", "HTTP/1.0 501 Not Implemented", ""},
      {"/tool.exe?", "HTTP/1.0 501 Not Implemented", ""},
      {"/lib.dll?a=b", "HTTP/1.0 501 Not Implemented", ""},
      {"/a.txt?x", "HTTP/1.0 400 Bad Request", ""},
      {"/tool.exe", "HTTP/1.0 200 OK", "MZ2"},  // sent as a file, never run
      {"/lib.dll", "HTTP/1.0 200 OK", "lib"},
      {"/plainfolder/?x", "HTTP/1.0 501 Not Implemented", ""},
      {"/a%3fb", "HTTP/1.0 404 Not Found", ""},  // an encoded "?" is part of the path
  };
  for (const auto& c : cases) {
    Response r = server.Get("GET " + c.target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(ServingTest, NothingOutsideTheSharedFolderIsReached) {
  // Only a path that climbs above the shared folder is 400; /docs/../docs/a.txt goes up and stays
  // inside, so it is served. A dotted name that does not exist is 404, while the existing
  // ..\inside.txt is 403: the refusal for hidden names needs an entry to refuse.
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  } cases[] = {
      {"/../outside.txt", "HTTP/1.0 400 Bad Request", ""},
      {"/docs/../../outside.txt", "HTTP/1.0 400 Bad Request", ""},
      {"/%2e%2e%2foutside.txt", "HTTP/1.0 400 Bad Request", ""},
      {"/%2E%2E/outside.txt", "HTTP/1.0 400 Bad Request", ""},
      // "\" is a byte of a name: its spellings of ".." name entries inside the folder.
      {"/..%5coutside.txt", "HTTP/1.0 404 Not Found", ""},
      {"/..\\outside.txt", "HTTP/1.0 404 Not Found", ""},
      {"/%5C..%5Coutside.txt", "HTTP/1.0 404 Not Found", ""},
      {"/docs%5C..%5C..%5Coutside.txt", "HTTP/1.0 404 Not Found", ""},
      {"/..%5Cinside.txt", "HTTP/1.0 403 Forbidden", ""},  // inside, and hidden by its "."
      {"/back%5Cslash.txt", "HTTP/1.0 200 OK", "backslash\n"},
      {"/back\\slash.txt", "HTTP/1.0 200 OK", "backslash\n"},
      {"/back%5Cfolder/y.txt", "HTTP/1.0 200 OK", "y"},
      {"/../shareX/a.txt", "HTTP/1.0 400 Bad Request", ""},  // a sibling sharing the prefix
      {"/../SHARE/a.txt", "HTTP/1.0 400 Bad Request", ""},   // differs only in letter case
      {"/a.txt%00.png", "HTTP/1.0 400 Bad Request", ""},
      {"a.txt", "HTTP/1.0 400 Bad Request", ""},              // no leading "/"
      {"/docs/../docs/a.txt", "HTTP/1.0 200 OK", "docs a\n"},
      {"/docs\\a.txt", "HTTP/1.0 404 Not Found", ""},
      {"//docs///a.txt", "HTTP/1.0 200 OK", "docs a\n"},
      {"/./a.txt", "HTTP/1.0 200 OK", "hello\n"},
      {"/a.txt/b/c", "HTTP/1.0 200 OK", "hello\n"},  // below a file: the file
      {"/missing/deeper", "HTTP/1.0 404 Not Found", ""},
      {"/" + std::string(5000, 'x'), "HTTP/1.0 400 Bad Request", ""},  // too long to resolve
  };
  for (const auto& c : cases) {
    Response r = server.Get("GET " + c.target + " HTTP/1.0\r\n\r\n");
    // The message shows at most 60 characters, since one target is a 5000-byte name, longer than
    // the 4096 bytes Linux allows for a path.
    EXPECT_EQ(r.status_line, c.status) << c.target.substr(0, 60);
    EXPECT_EQ(r.body, c.body) << c.target.substr(0, 60);
  }
}

TEST_F(ServingTest, HiddenEntriesAndDotFoldersAreRefused) {
  // The leading "." counts in any part of the path, not just the last: for a folder, for what lies
  // in it, when it is written %2e, when it is reached through "..", and for a path that goes on
  // below a hidden file.
  const char* targets[] = {"/.hidden", "/.git", "/.git/", "/.git/config", "/docs/.secret", "/%2egit/config",
                           "/docs/../.git/config", "/.git/config/x"};
  for (const char* target : targets) {
    // The date in 2100 would turn the answer for a visible file into 304. Getting 403 shows that
    // the hidden check comes first, so a condition cannot be used to learn whether such a file has
    // changed.
    Response r = server.Get(std::string("GET ") + target + " HTTP/1.0\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 403 Forbidden") << target;
  }
}

TEST(SharedFolderText, MissingFolderGives404AndEmptyText400) {
  TempDir dir;
  {
    // The inner braces end this server before the next one starts, so two are never running at
    // once.
    TestServer missing(dir.path() + "/nothing-here");
    EXPECT_EQ(missing.Get("GET / HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(missing.Get("GET /a/b.txt HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 404 Not Found");
  }
  {
    TestServer empty("");
    EXPECT_EQ(empty.Get("GET / HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 400 Bad Request");
    // Appended to an empty folder text, this target would be the absolute path of a real system
    // file. The expected 400 shows that the request is refused and not looked up from the root.
    EXPECT_EQ(empty.Get("GET /etc/passwd HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 400 Bad Request");
  }
}

TEST_F(ServingTest, ImagePrefixServesTheFolderBesideTheProgram) {
  // The test program lives in build/tests, where the build put WyrSvrAdmin/ with the icons.
  std::string exe;
  // The images are found from the program's own path, not from the shared folder, so the test
  // derives the expected location in the same way.
  ASSERT_TRUE(platform::GetExecutablePath(exe));
  std::string images = exe.substr(0, exe.rfind('/')) + "/WyrSvrAdmin";
  std::string gif = ReadFile(images + "/File.gif");
  // Without this stop, a missing icon would read as empty and the later comparison of bodies would
  // say nothing.
  ASSERT_FALSE(gif.empty());
  Response r = server.Get("GET /WyrSvrAdmin/File.gif HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.Header("Content-type"), "image/gif");
  EXPECT_EQ(r.body, gif);
  // Sends back the very date the server gave, so the condition holds whatever time the build left
  // on the icon.
  Response again = server.Get("GET /WyrSvrAdmin/File.gif HTTP/1.0\r\nIf-Modified-Since: " + r.Header("Last-Modified") + "\r\n\r\n");
  EXPECT_EQ(again.status_line, "HTTP/1.0 304 Not Modified");

  // The prefix counts only at the start of the path and in this exact letter case. The target made
  // from the test program's name points at a file that does exist, so its 400 comes from leaving
  // the images folder and not from a failed lookup.
  struct Case {
    std::string target;
    std::string status;
  } cases[] = {
      {"/WyrSvrAdmin/", "HTTP/1.0 200 OK"},  // the folder itself
      {"/WyrSvrAdmin", "HTTP/1.0 302 Redirection"},
      {"/WyrSvrAdmin/Missing.gif", "HTTP/1.0 404 Not Found"},
      {"/WyrSvrAdmin/../" + exe.substr(exe.rfind('/') + 1), "HTTP/1.0 400 Bad Request"},
      {"/WyrSvrAdmin/../../x.txt", "HTTP/1.0 400 Bad Request"},
      {"/docs/WyrSvrAdmin/File.gif", "HTTP/1.0 400 Bad Request"},
      {"/wyrsvradmin/File.gif", "HTTP/1.0 404 Not Found"},  // other case: the shared folder
  };
  for (const auto& c : cases) EXPECT_EQ(server.Get("GET " + c.target + " HTTP/1.0\r\n\r\n").status_line, c.status) << c.target;
}

TEST_F(ServingTest, ContentTypeComesFromTheRegister) {
  // The extension is what follows the last "." of the last name: archive.tar.gz counts as gz, and
  // the "." in dir.x gives plain none. An empty or unregistered extension leaves the header out
  // altogether instead of sending a general type.
  struct Case {
    std::string target;
    std::string type;  // "" : no Content-type line
  } cases[] = {
      {"/a.txt", "text/plain; charset=utf-8"},      {"/UPPER.TXT", "text/plain; charset=utf-8"},
      {"/archive.tar.gz", "application/gzip"},
      {"/noext", ""},                {"/dotted.", ""},             {"/odd.zzqq", ""},
      {"/dir.x/plain", ""},
  };
  for (const auto& c : cases) {
    Response r = server.Get("GET " + c.target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << c.target;
    EXPECT_EQ(r.HasHeader("Content-type"), !c.type.empty()) << c.target;
    EXPECT_EQ(r.Header("Content-type"), c.type) << c.target;
  }
  // Edits of the register take effect for later requests (once the file is looked at again,
  // which here is every time).
  std::string table = dir.Write("mime.types", "# test table\napplication/x-odd\tzzqq\n");
  // In the table, a line is a type followed by its extensions, separated by a tab or by spaces;
  // both spellings are used here.
  platform::SetContentTypeTableForTesting(table, 0);
  EXPECT_EQ(server.Get("GET /odd.zzqq HTTP/1.0\r\n\r\n").Header("Content-type"), "application/x-odd");
  dir.Write("mime.types", "# test table\napplication/x-other  zzqq txt\n");
  EXPECT_EQ(server.Get("GET /odd.zzqq HTTP/1.0\r\n\r\n").Header("Content-type"), "application/x-other");
  // The new line lists txt as well, so a.txt changes type, and the charset it had as text/plain is
  // no longer added.
  EXPECT_EQ(server.Get("GET /a.txt HTTP/1.0\r\n\r\n").Header("Content-type"), "application/x-other");
  // The fixture does not undo this setting, so it is put back here, before the folder holding the
  // table goes. The checks above are EXPECT and not ASSERT, so a failure among them cannot return
  // early and skip this line.
  platform::SetContentTypeTableForTesting("");
}

// Times a file system may hold outside 1970-9999 (a tmpfs keeps any): Last-Modified and the
// listing's date are the nearest end of that range, and If-Modified-Since is compared with
// that value, so a file dated in year 65536 is not taken as unchanged since 1970.
TEST(FileTimes, OutsideTheYears1970To9999AreClamped) {
  TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string());
  const char* saved_zone = getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable. Afterwards the pointer serves only to tell unset from empty.
  const std::string zone = saved_zone != nullptr ? saved_zone : "";
  // The listing shows local time, so the zone is fixed at UTC before the server starts; otherwise
  // 23:59 would depend on the machine. tzset makes the C library read the new value.
  setenv("TZ", "UTC0", 1);
  tzset();
  const std::string first = "Thu, 01 Jan 1970 00:00:00 GMT";
  const std::string last = "Fri, 31 Dec 9999 23:59:59 GMT";
  const struct {
    const char* name;
    // 253402300800 is the first second of the year 10000, just one past the upper end, and -86400
    // is one day before 1970. -2147483648 is the lowest 32-bit time, and the values built by
    // shifts lie far beyond both ends.
    int64_t seconds;
    const std::string& date;
    // The listing writes the year with two digits, so the clamped 9999 reads 99 and 1970 reads 70.
    const char* listed;
  } cases[] = {
      {"year-10000.txt", 253402300800, last, "12/31/99 23:59"},
      {"year-65536.txt", 2005949145600, last, "12/31/99 23:59"},
      {"far.txt", int64_t{1} << 62, last, "12/31/99 23:59"},
      {"before-1970.txt", -86400, first, "01/01/70 00:00"},
      {"year-1901.txt", -2147483648LL, first, "01/01/70 00:00"},
      {"long-ago.txt", -(int64_t{1} << 40), first, "01/01/70 00:00"},
  };
  int kept = 0;
  for (const auto& c : cases) {
    const std::string path = dir.Write(c.name, "x");
    const timespec times[2] = {{static_cast<time_t>(c.seconds), 0}, {static_cast<time_t>(c.seconds), 0}};
    struct stat st{};
    // A file system that cannot hold the time clamps it itself; such a file is left out.
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || stat(path.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != c.seconds) {
      // Removing the file is also the mark for the second loop, which passes over each case whose
      // file is absent.
      std::remove(path.c_str());
      continue;
    }
    ++kept;
  }
  {
    TestServer server(dir.path());
    const Response listing = server.Get("GET / HTTP/1.0\r\n\r\n");
    for (const auto& c : cases) {
      if (!FileExists(dir.path() + "/" + c.name)) continue;
      SCOPED_TRACE(c.name);
      const std::string get = "GET /" + std::string(c.name) + " HTTP/1.0\r\n";
      const Response r = server.Get(get + "\r\n");
      EXPECT_EQ(r.Header("Last-Modified"), c.date);
      // Unchanged since its own date, changed since a second before it (if there is one).
      EXPECT_EQ(server.Get(get + "If-Modified-Since: " + c.date + "\r\n\r\n").status_line.substr(9, 3), "304");
      if (c.date == last) {
        const std::string before = "If-Modified-Since: Fri, 31 Dec 9999 23:59:58 GMT\r\n";
        EXPECT_EQ(server.Get(get + before + "\r\n").status_line.substr(9, 3), "200");
        const std::string at_start = "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n";
        // If the far-off time had wrapped round or been clamped to 1970, the file would seem
        // unchanged since this date and the answer would be 304.
        EXPECT_EQ(server.Get(get + at_start + "\r\n").status_line.substr(9, 3), "200");
      }
      EXPECT_NE(listing.body.find(" " + std::string(c.listed) + "  "), std::string::npos) << listing.body;
      EXPECT_NE(listing.body.find(std::string(c.name) + "</a>"), std::string::npos);
    }
  }
  // Runs after the server's block has ended, and unsets the variable if it was not set before, so
  // later tests see the zone they would have had.
  if (saved_zone != nullptr) {
    setenv("TZ", zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Comes last because the macro returns from the test: the zone is restored by then. Without it,
  // a run in which no case was kept would pass with nothing checked.
  if (kept == 0) GTEST_SKIP() << "the file system keeps none of these times";
}

// 4294967296 is 2 to the 32nd power, which a 32-bit length would turn into 0. Asking with HEAD
// checks the announced size without sending 4 GiB.
TEST_F(ServingTest, FourGibibyteFileIsAnnouncedWhole) {
  std::string path = dir.path() + "/share/huge.bin";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), 4294967296LL), 0);  // sparse
  fclose(f);
  Response r = server.Get("HEAD /huge.bin HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.Header("Content-length"), "4294967296");
}

}  // namespace
