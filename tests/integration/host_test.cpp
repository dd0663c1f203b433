// wyr_host as its user meets it, run as a process of its own and stopped with real signals:
// the start lines with the addresses it can be reached at in the order people can use them,
// the access log in the Common Log Format and the upload outcomes, a log written into a pipe
// that nobody reads, an upload folder it cannot write, --help, short options, what it says
// about arguments and failures, the QR code, closed standard descriptors, the temporary upload
// files of an earlier run it removes, and the line it prints when it stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "common/resource_strings.h"
#include "http/password_file.h"
#include "tests/support/test_server.h"
#if WYR_HOST_TLS
#include <openssl/x509v3.h>

#include "tests/support/tls_support.h"
#endif

namespace {

using namespace wyrtest;

const std::string kHost = std::string(WYR_BUILD_DIR) + "/wyr_host";

int OpenOutput(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* kStopHint = "Press Ctrl-C to stop.";

// The lines after the start lines ("Serving ...", the indented ones under it and the hint
// how to stop).
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("Serving ", 0) != 0 && line.rfind("  ", 0) != 0 && line != kStopHint) lines.push_back(line);
  }
  return lines;
}

// Connects, sends, reads to the end, giving up after 20 s without a byte.
std::string Fetch(int port, const std::string& request) {
  int fd = ConnectTo(port);
  if (fd < 0) return "";
  timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  SendAll(fd, request);
  std::string raw = ReadToEnd(fd);
  close(fd);
  return raw;
}

struct LogLine {
  std::string client;
  int64_t time = 0;
  std::string request;  // as logged, escapes and all
  std::string status;
  std::string bytes;
};

// One line of the Common Log Format, as log tools read it.
std::optional<LogLine> ParseCommonLog(const std::string& line) {
  static const std::regex form(
      R"re(^(\S+) - - \[(\d{2})/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/(\d{4}):(\d{2}):(\d{2}):(\d{2}) )re"
      R"re(([+-])(\d{2})(\d{2})\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)$)re");
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  tm fields{};
  fields.tm_mday = std::stoi(m[2]);
  fields.tm_mon = static_cast<int>(months.find(m[3].str()) / 3);
  fields.tm_year = std::stoi(m[4]) - 1900;
  fields.tm_hour = std::stoi(m[5]);
  fields.tm_min = std::stoi(m[6]);
  fields.tm_sec = std::stoi(m[7]);
  const int64_t offset = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60);
  return LogLine{m[1], static_cast<int64_t>(timegm(&fields)) - offset, m[11], m[12], m[13]};
}

// A form of a file part per name, each with `content`.
std::string UploadRequest(const std::vector<std::string>& names, const std::string& content) {
  const std::string boundary = "----HostTestBoundary5c1d";
  std::string body;
  for (const std::string& name : names) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name + "\"\r\n\r\n" +
            content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return "POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The machine's global addresses on interfaces that are up, as iproute2 lists them (IPv6 ones
// in brackets); empty without ip(8).
std::set<std::string> GlobalAddresses() {
  std::set<std::string> addresses;
  FILE* ip = popen("ip -o addr show up scope global 2>/dev/null", "r");
  if (ip == nullptr) return addresses;
  char line[512];
  static const std::regex inet(R"(\binet (\d+\.\d+\.\d+\.\d+)/)");
  static const std::regex inet6(R"(\binet6 ([0-9a-f:]+)/)");
  while (fgets(line, sizeof line, ip) != nullptr) {
    std::cmatch m;
    // A link-local IPv4 address set by hand shows as global; the host leaves it out.
    if (std::regex_search(line, m, inet) && m[1].str().rfind("169.254.", 0) != 0) addresses.insert(m[1]);
    if (std::regex_search(line, m, inet6)) addresses.insert("[" + m[1].str() + "]");
  }
  pclose(ip);
  return addresses;
}

// The addresses of the start lines ("Serving F at http://A:P/", "  also at http://A:P/"), in
// their order; with `scheme` "https" those of an HTTPS host.
std::vector<std::string> StartAddresses(const std::vector<std::string>& lines, const std::string& folder, int port,
                                        const std::string& scheme = "http") {
  std::vector<std::string> addresses;
  const std::string url = scheme + "://(\\S+):" + std::to_string(port) + "/";
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("Serving " + folder + " at " + url)) ||
        std::regex_match(line, m, std::regex("  also at " + url))) {
      addresses.push_back(m[1]);
    }
  }
  return addresses;
}

TEST(Host, StartLinesAccessLogAndUploadLines) {
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  dir.Write("share/sub/b.txt", "b\n");
  const std::string in = dir.MakeFolder("share/in");
  const std::string out_path = dir.path() + "/out.log";
  const std::string err_path = dir.path() + "/err.log";
  const int out = OpenOutput(out_path);
  const int err = OpenOutput(err_path);
  const int64_t started = time(nullptr);
  HostProcess host({.folder = dir.path() + "/share", .upload_dir = in, .output = out, .errors = err});
  close(out);
  close(err);
  ASSERT_TRUE(host.WaitUntilListening());
  const std::string port = std::to_string(host.port());

  // Where it can be reached, in the order people can use it: the machine's IPv4 addresses,
  // private ones first, then its global IPv6 ones bracketed, then its name; never a loopback,
  // link-local or site-local one. Then how to stop it.
  const std::vector<std::string> start = Lines(ReadFile(out_path));
  ASSERT_GE(start.size(), 3u);
  const std::vector<std::string> addresses = StartAddresses(start, dir.path() + "/share", host.port());
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(start[0].rfind("Serving ", 0), 0u) << start[0];
  EXPECT_EQ(start[addresses.size()], "  uploads are written to " + in);
  EXPECT_EQ(start[addresses.size() + 1], kStopHint);
  enum Kind { kPrivateV4, kOtherV4, kV6, kName };
  std::vector<Kind> kinds;
  std::set<std::string> numeric;
  for (const std::string& address : addresses) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      const uint32_t a = ntohl(v4.s_addr);
      EXPECT_FALSE(a >> 24 == 127 || a >> 16 == 0xA9FE) << address;
      kinds.push_back(a >> 24 == 10 || a >> 20 == 0xAC1 || a >> 16 == 0xC0A8 ? kPrivateV4 : kOtherV4);
      numeric.insert(address);
    } else if (address.front() == '[' && inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), &v6) == 1) {
      EXPECT_FALSE(IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_SITELOCAL(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) << address;
      kinds.push_back(kV6);
      numeric.insert(address);
    } else {
      kinds.push_back(kName);
    }
  }
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end())) << start[0];
  EXPECT_EQ(kinds.back(), kName);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kName), 1);
  if (const std::set<std::string> global = GlobalAddresses(); !global.empty()) {
    EXPECT_EQ(numeric, global);
  }

  struct Step {
    const char* what;
    std::string request;
    std::string logged;  // the request line as the log shows it
  };
  const std::vector<Step> steps = {
      {"file", "GET /a.txt HTTP/1.0\r\n\r\n", "GET /a.txt HTTP/1.0"},
      {"listing", "GET /sub/ HTTP/1.1\r\nHost: example\r\n\r\n", "GET /sub/ HTTP/1.1"},
      {"head alone", "HEAD /a.txt HTTP/1.0\r\n\r\n", "HEAD /a.txt HTTP/1.0"},
      {"missing", "GET /missing.txt HTTP/1.0\r\n\r\n", "GET /missing.txt HTTP/1.0"},
      {"quote, backslash, control and UTF-8 bytes", "GET /\"q\x01\xc3\xa9\\ HTTP/1.0\r\n\r\n",
       R"(GET /\"q\x01\xc3\xa9\\ HTTP/1.0)"},
      {"upload of two files, the second refused", UploadRequest({"up caf\xc3\xa9.txt", "up caf\xc3\xa9 \x1b.txt"}, "content"),
       "POST /f2.htm HTTP/1.0"},
      // Cut, so that the line stays within one pipe write however it is escaped.
      {"long request line", "GET /" + std::string(7000, '\x7f') + " HTTP/1.0\r\n\r\n",
       "GET /" + [] {
         std::string escaped;
         for (int i = 0; i < 895; ++i) escaped += "\\x7f";
         return escaped;
       }() + "..."},
  };
  // The probe that found the host listening comes first.
  size_t expected_lines = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Response r = ParseResponse(Fetch(host.port(), step.request));
    ASSERT_EQ(r.status_line.rfind("HTTP/1.0 ", 0), 0u);
    // Its line is out when its exchange has ended, before the next request: nothing waits
    // in a buffer, although the output is a file.
    ++expected_lines;
    ASSERT_TRUE(WaitFor([&] { return LogLines(ReadFile(out_path)).size() >= expected_lines; }, 10000));
    const std::vector<std::string> lines = LogLines(ReadFile(out_path));
    ASSERT_EQ(lines.size(), expected_lines);
    EXPECT_LT(lines.back().size(), size_t{PIPE_BUF});
    const std::optional<LogLine> line = ParseCommonLog(lines.back());
    ASSERT_TRUE(line.has_value()) << lines.back();
    EXPECT_EQ(line->client, "127.0.0.1");
    EXPECT_EQ(line->request, step.logged);
    EXPECT_EQ(line->status, r.status_line.substr(9, 3));
    EXPECT_EQ(line->bytes, r.body.empty() ? "-" : std::to_string(r.body.size()));
    EXPECT_GE(line->time, started);
    // The module's clock, not time(): that one is coarse and may still show the second before.
    EXPECT_LE(line->time, platform::CurrentTime().seconds);
  }
  const std::optional<LogLine> probe = ParseCommonLog(LogLines(ReadFile(out_path)).front());
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->request, "HEAD / HTTP/1.0");

  const int status = host.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const std::vector<std::string> errors = Lines(ReadFile(err_path));
  ASSERT_EQ(errors.size(), 3u) << ReadFile(err_path);
  // A line per file of the form. The names as their owner reads them: a name with a control
  // byte is refused, and its line shows it as sent, with only the control byte escaped.
  const std::string stored = R"(] upload from 127.0.0.1 stored "up café.txt" as )" + in + R"(/up café.txt, 7 bytes)";
  const std::string refused = R"(] upload from 127.0.0.1 failed: "up café \x1b.txt": name refused)";
  EXPECT_EQ(errors[0].front(), '[');
  EXPECT_NE(errors[0].find(stored), std::string::npos) << errors[0];
  EXPECT_TRUE(errors[1].ends_with(refused)) << errors[1];
  EXPECT_FALSE(FileExists(in + "/up café \x1b.txt"));
  EXPECT_EQ(errors[2], "Server stopped (SIGTERM)");
}

// Where the system has no IPv6, one IPv4 socket serves, and no IPv6 address is offered.
TEST(Host, WithoutIPv6ItServesIPv4Alone) {
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  const std::string out_path = dir.path() + "/out.log";
  const int out = OpenOutput(out_path);
  // The preload comes before the sanitizer runtime in that build.
  HostProcess host({.folder = dir.path() + "/share",
                    .environment = {std::string("LD_PRELOAD=") + WYR_NO_IPV6, SanitizerOptions(":verify_asan_link_order=0")},
                    .output = out});
  close(out);
  ASSERT_TRUE(host.WaitUntilListening());
  EXPECT_EQ(ParseResponse(Fetch(host.port(), "GET /a.txt HTTP/1.0\r\n\r\n")).body, "hello\n");
  for (const std::string& line : Lines(ReadFile(out_path))) EXPECT_EQ(line.find("http://["), std::string::npos) << line;

  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(host.port()));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    EXPECT_EQ(errno, ECONNREFUSED);
  } else if (fd >= 0) {
    ADD_FAILURE() << "an IPv6 client reached a host that has no IPv6 socket";
  }
  if (fd >= 0) close(fd);
}

// Lines that a pipe or a socket nobody reads cannot take are dropped, the server goes on
// answering, and the count of what was dropped adds up with what arrived. (A service's
// standard output under systemd is a socket to the journal.)
TEST(Host, LogThatNobodyReadsDropsAndCountsLinesAndNeverStallsTheServer) {
  for (const bool socket_output : {false, true}) {
    SCOPED_TRACE(socket_output ? "into a socket" : "into a pipe");
    TempDir dir;
    dir.Write("share/a.txt", "hello\n");
    int ends[2];  // [0] is read, [1] is the host's output
    if (socket_output) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      int small = 4096;
      setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      fcntl(ends[1], F_SETPIPE_SZ, 4096);  // full after a few dozen lines
    }
    const std::string err_path = dir.path() + "/err.log";
    const int err = OpenOutput(err_path);
    HostProcess host({.folder = dir.path() + "/share", .output = ends[1], .errors = err});
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());

    constexpr int kRequests = 300;
    int answered = 0;
    // A host that waited for its output would stop answering here; the first client left
    // without an answer ends the loop.
    while (answered < kRequests && ParseResponse(Fetch(host.port(), "GET /a.txt HTTP/1.0\r\n\r\n")).body == "hello\n") {
      ++answered;
    }
    EXPECT_EQ(answered, kRequests);
    // The description we share with the host is as we made it: blocking.
    EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
    close(ends[1]);

    const int status = host.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::string received;
    char chunk[4096];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<size_t>(n));
    close(ends[0]);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), '\n');
    int logged = 0;
    for (const std::string& line : LogLines(received)) {
      // Whole lines only: a line is written whole or not at all.
      EXPECT_TRUE(ParseCommonLog(line).has_value()) << line;
      ++logged;
    }
    std::smatch m;
    const std::string stopped = ReadFile(err_path);
    ASSERT_TRUE(std::regex_match(
        stopped, m, std::regex(R"(Server stopped \(SIGTERM\), (\d+) log lines? dropped while the output was full\n)")))
        << stopped;
    const int dropped = std::stoi(m[1]);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(logged + dropped, kRequests + 1);  // and the probe's line
  }
}

// Downloads keep the loop busy for seconds on end: a request answered meanwhile is logged
// while they last, not when the loop first has nothing to do.
TEST(Host, LogLinesGoOutWhileDownloadsKeepTheServerBusy) {
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  const std::string big = dir.Write("share/big.bin", "");
  ASSERT_EQ(truncate(big.c_str(), off_t{16} << 30), 0);  // sparse: costs no disk
  const std::string out_path = dir.path() + "/out.log";
  const int out = OpenOutput(out_path);
  HostProcess host({.folder = dir.path() + "/share", .output = out});
  close(out);
  ASSERT_TRUE(host.WaitUntilListening());

  // Enough downloads that the loop never finds a moment with nothing to do: the line must
  // come out while it is busy, not at the first idle moment.
  constexpr int kDownloads = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.emplace_back([&] {
      const int fd = ConnectTo(host.port());
      if (fd < 0) return;
      SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
      std::vector<char> chunk(1 << 20);
      bool counted = false;
      for (ssize_t n; !stop && (n = read(fd, chunk.data(), chunk.size())) > 0;) {
        if (!counted) ++started;
        counted = true;
      }
      if (!stop) ++ended;
      CloseWithReset(fd);
    });
  }
  for (int i = 0; i < 2000 && started < kDownloads; ++i) usleep(5000);
  if (started < kDownloads) {
    stop = true;
    for (std::thread& t : downloads) t.join();
    FAIL() << started << " of " << kDownloads << " downloads started";
  }

  EXPECT_EQ(ParseResponse(Fetch(host.port(), "GET /a.txt?probe HTTP/1.0\r\n\r\n")).status_line,
            "HTTP/1.0 400 Bad Request");
  // A line waits at most 20 ms for its flush while the loop is busy; 2 s leaves room for a
  // loaded machine.
  bool logged = false;
  for (int i = 0; i < 400 && !logged && ended == 0; ++i) {
    logged = ReadFile(out_path).find("/a.txt?probe") != std::string::npos;
    if (!logged) usleep(5000);
  }
  const int ended_by_then = ended;
  stop = true;
  for (std::thread& t : downloads) t.join();
  EXPECT_TRUE(logged) << "the line came only after a download had ended";
  EXPECT_EQ(ended_by_then, 0) << "16 GiB downloads ended within the test: too short to tell";
}

// Permission bits do not stop root; run as root, the host runs as nobody to meet them.
TEST(Host, UploadFolderItCannotWriteIsReportedAtStartAndOnEachUpload) {
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  const std::string in = dir.MakeFolder("share/in");
  std::vector<std::string> run_through;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    run_through = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    chmod(dir.path().c_str(), 0755);  // nobody may read the share, but not write into it
  } else {
    chmod(in.c_str(), 0555);
  }
  const std::string err_path = dir.path() + "/err.log";
  const int err = OpenOutput(err_path);
  HostProcess host({.folder = dir.path() + "/share", .upload_dir = in, .run_through = run_through, .errors = err});
  close(err);
  ASSERT_TRUE(host.WaitUntilListening());
  const std::string warning = "wyr_host: warning: uploads into " + in + " will fail: " + strerror(EACCES) + "\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(err_path) == warning; }, 10000)) << ReadFile(err_path);

  const Response r = ParseResponse(Fetch(host.port(), UploadRequest({"x.txt"}, "content")));
  EXPECT_EQ(r.status_line, "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(r.body, UploadPage(false, {"Not stored: x.txt: cannot write into the upload folder"}));
  const std::string outcome = "upload from 127.0.0.1 failed: \"x.txt\": cannot write into the upload folder: " +
                              std::string(strerror(EACCES));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(err_path).find(outcome) != std::string::npos; }, 10000))
      << ReadFile(err_path);
  chmod(in.c_str(), 0755);
}

// Temporary files that uploads cut off in an earlier run left in the upload folder are
// removed at start, and the host says how many; one that a running process may still be
// writing is kept, and so is anything else.
TEST(Host, StaleTemporaryUploadFilesAreRemovedAtStart) {
  TempDir dir;
  const std::string in = dir.MakeFolder("share/in");
  long pid_max = 0;
  std::istringstream(ReadFile("/proc/sys/kernel/pid_max")) >> pid_max;
  ASSERT_GT(pid_max, 0);
  const std::string gone = std::to_string(pid_max + 1);  // no process can have it
  // A process started now: a file dated an hour ago cannot be its own.
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(sleeper, 0);
  const std::string live = std::to_string(sleeper);
  struct Case {
    std::string name;
    int64_t age;  // seconds before now it was last written
    bool removed;
  } cases[] = {
      {".wyr-upload-" + gone + "-1", 0, true},
      {".wyr-upload-" + live + "-2", 3600, true},   // the PID was given out again
      {".wyr-upload-" + live + "-3", 0, false},     // may be the running process's own
      {".wyr-upload-" + gone + "-4", 0, false},     // held open below
      {".wyr-upload-" + gone + "-x", 3600, false},  // not a name the module makes
      {".wyr-upload-" + gone, 3600, false},
      {"wyr-upload-" + gone + "-5", 3600, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("share/in/" + c.name, "part of an upload");
    const time_t when = time(nullptr) - c.age;
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  dir.MakeFolder("share/in/.wyr-upload-" + gone + "-6");
  const int held = open((in + "/" + cases[3].name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  const std::string out_path = dir.path() + "/out.log";
  const int out = OpenOutput(out_path);
  HostProcess host({.folder = dir.path() + "/share", .upload_dir = in, .output = out});
  close(out);
  ASSERT_TRUE(host.WaitUntilListening());
  close(held);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  const std::vector<std::string> start = Lines(ReadFile(out_path));
  EXPECT_NE(std::find(start.begin(), start.end(),
                      "  removed 2 temporary files left there by uploads cut off in an earlier run"),
            start.end())
      << ReadFile(out_path);
  for (const Case& c : cases) EXPECT_EQ(FileExists(in + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(FileExists(in + "/.wyr-upload-" + gone + "-6"));
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the host with `arguments` to its end, with `input` as its standard input (ours when
// -1) and, when `errors` is not -1, that as its standard error.
Finished RunToEnd(const std::vector<std::string>& arguments, int input = -1, int errors = -1) {
  TempDir dir;
  const std::string out_path = dir.path() + "/out";
  const std::string err_path = dir.path() + "/err";
  std::vector<std::string> args{kHost};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int out = OpenOutput(out_path);
  const int err = OpenOutput(err_path);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(errors >= 0 ? errors : err, 2);
    if (input >= 0) dup2(input, 0);
    execv(kHost.c_str(), argv.data());
    _exit(127);
  }
  close(out);
  close(err);
  Finished finished;
  if (!WaitFor([&] { return waitpid(pid, &finished.status, WNOHANG) == pid; }, 20000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &finished.status, 0);
  }
  finished.out = ReadFile(out_path);
  finished.err = ReadFile(err_path);
  return finished;
}

TEST(Host, HelpListsEachOptionWithItsValueAndDefault) {
  const Finished help = RunToEnd({"--help"});
  EXPECT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0);
  EXPECT_EQ(RunToEnd({"-h"}).out, help.out);
  const std::vector<std::string> lines = Lines(help.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Usage: wyr_host [OPTION]... [FOLDER]");
  for (const char* option : {"  -p, --port=PORT ", "  -u, --upload-dir=DIR ", "      --time-limit=SECONDS ",
                             "      --per-address=N ", "      --bind=ADDRESS ", "      --auth=FILE ",
                             "      --auth-uploads-only ", "      --hash-password=USER ", "      --tls-cert=FILE ",
                             "      --tls-key=FILE ", "      --tls-self-signed ", "  -q, --quiet ", "      --qr ",
                             "  -h, --help ", "      --version "}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(option, 0) == 0; }), 1)
        << option << "\n" << help.out;
  }
  EXPECT_NE(help.out.find("(default: 8080)"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\nExample: wyr_host -p 9000 -u incoming ~/share\n"), std::string::npos) << help.out;
  // Once for --qr without libqrencode, once for each TLS option without OpenSSL.
  const size_t not_built_in = (WYR_HOST_QR == 1 ? 0 : 1) + (WYR_HOST_TLS == 1 ? 0 : 3);
  size_t said = 0;
  for (size_t at = 0; (at = help.out.find("(not built into this wyr_host)", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, not_built_in) << help.out;
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;

  const Finished version = RunToEnd({"--version"});
  EXPECT_TRUE(WIFEXITED(version.status) && WEXITSTATUS(version.status) == 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(wyr_host \d+\.\d+\.\d+\n)"))) << version.out;
}

// An argument it cannot follow is named as written, with the reason, then the usage line and
// where the options are explained; status 2.
TEST(Host, ArgumentErrorsNameTheArgumentAsWritten) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-p"}, "-p needs a number from 1 to 65535"},
      {{"--port"}, "--port needs a number from 1 to 65535"},
      {{"-p", "80x"}, "-p 80x: not a number from 1 to 65535"},
      {{"-p80x"}, "-p80x: not a number from 1 to 65535"},
      {{"--port", "0"}, "--port 0: not a number from 1 to 65535"},
      {{"--port=65536"}, "--port=65536: not a number from 1 to 65535"},
      {{"--port", "99999999999999999999"}, "--port 99999999999999999999: not a number from 1 to 65535"},
      {{"-u"}, "-u needs a folder"},
      {{"--upload-dir", ""}, "--upload-dir needs a folder"},
      {{"--upload-dir="}, "--upload-dir needs a folder"},
      {{"-qu"}, "-u needs a folder"},
      {{"-x"}, "-x: unknown option"},
      {{"-qx"}, "-x: unknown option"},
      {{"--verbose"}, "--verbose: unknown option"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--time-limit"}, "--time-limit needs a number of seconds"},
      {{"--time-limit", "0"}, "--time-limit 0: not a number from 1 to 86400"},
      {{"--time-limit=1.5"}, "--time-limit=1.5: not a number from 1 to 86400"},
      {{"--per-address", "x"}, "--per-address x: not a number from 1 to 1000000"},
      {{"--bind"}, "--bind needs an address or a host name"},
      {{"--auth="}, "--auth needs a password file"},
      {{"--auth-uploads-only"}, "--auth-uploads-only needs --auth FILE"},
      {{"--hash-password", "ann:x"}, "--hash-password ann:x: a user name cannot hold \":\""},
      {{"--hash-password=a\tb"}, "--hash-password=a\tb: a user name cannot hold a control character"},
      {{"one", "two"}, "two: one folder only (one is shared already)"},
      {{"--tls-cert"}, "--tls-cert needs a file"},
      {{"--tls-self-signed=yes"}, "--tls-self-signed takes no value"},
      {{"--tls-cert", "c.pem"}, "--tls-cert needs --tls-key, the certificate's private key"},
      {{"--tls-key=k.pem"}, "--tls-key needs --tls-cert, the certificate it is the key of"},
      {{"--tls-self-signed", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       "--tls-self-signed makes a certificate of its own: give it, or --tls-cert and --tls-key, not both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Finished f = RunToEnd(c.arguments);
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 2) << "wait status " << f.status;
    EXPECT_EQ(f.err, "wyr_host: " + c.message + "\nUsage: wyr_host [OPTION]... [FOLDER]\nTry 'wyr_host --help' for the options.\n");
    EXPECT_EQ(f.out, "");
  }
}

// What went wrong in plain words and what to do, the server's own name for it last; status 1.
TEST(Host, StartErrorsSayWhatHappenedAndWhatToDo) {
  TempDir dir;
  const std::string share = dir.MakeFolder("share");
  const std::string file = dir.Write("file.txt", "x");
  // A port that another program holds, on every address as the host wants it.
  const int taken = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof any;
  getsockname(taken, reinterpret_cast<sockaddr*>(&any), &length);
  const std::string port = std::to_string(ntohs(any.sin6_port));
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  std::vector<Case> cases = {
      {{dir.path() + "/missing"},
       "cannot share " + dir.path() + "/missing: there is no such folder; check the name, or share another folder"},
      {{file}, "cannot share " + file + ": that is not a folder; check the name, or share another folder"},
      // "--" ends the options: what follows is the folder.
      {{"--", "-q"}, "cannot share -q: there is no such folder; check the name, or share another folder"},
      {{"-u", "missing/in", share},
       "cannot make the upload folder " + share + "/missing/in: the folder it would be in does not exist; choose another with -u"},
      {{"-p", port, share},
       "another program already listens on port " + port + "; choose another port with -p (WYR_ERR_PORT_IN_USE)"},
  };
  if (WYR_HOST_QR == 0) {
    cases.push_back({{"--qr", share},
                     "--qr is not built in: this wyr_host was built without libqrencode; install libqrencode-dev and "
                     "build again, or start without --qr"});
  }
  // --bind: a name that stands for nothing (in the resolver's words), an address that is not
  // this machine's, a port taken at one of the addresses.
  std::string unknown = "the resolver knows it";
  addrinfo* found = nullptr;
  if (const int status = getaddrinfo("no-such-host.invalid", nullptr, nullptr, &found); status != 0) {
    unknown = gai_strerror(status);
  } else {
    freeaddrinfo(found);
  }
  const std::string free_port = std::to_string(FreePort());
  cases.push_back({{"--bind", "no-such-host.invalid", share},
                   "cannot listen on no-such-host.invalid: " + unknown +
                       "; give an address of this machine or a name of one"});
  cases.push_back({{"--bind", "127.0.0.1", "--bind=192.0.2.1", "-p", free_port, share},
                   "cannot listen on port " + free_port +
                       " at the addresses of --bind; give addresses of this machine (WYR_ERR_LISTEN)"});
  cases.push_back({{"--bind", "127.0.0.1", "-p", port, share},
                   "another program already listens on port " + port +
                       " at one of the addresses of --bind; choose another port with -p (WYR_ERR_PORT_IN_USE)"});
  // --auth: a file it cannot use, or a host without the crypt library.
  const std::string users = dir.path() + "/users";
  const std::string bad = dir.Write("bad", "# users\nann:open sesame\n");
  const std::string nobody = dir.Write("nobody", "# nobody yet\n");
  if (WYR_HOST_CRYPT == 1) {
    cases.push_back({{"--auth", users, share},
                     "cannot read the password file " + users +
                         ": there is no such file; check the name, or make it with wyr_host --hash-password USER > " +
                         users});
    cases.push_back({{"--auth", bad, share},
                     bad + " line 2 is not user:hash, user:hash:read or user:hash:upload with a hash from wyr_host "
                           "--hash-password; mend it or remove it"});
    cases.push_back({{"--auth", nobody, "--auth-uploads-only", share},
                     nobody + " names no user; add one with wyr_host --hash-password USER >> " + nobody});
  } else {
    cases.push_back({{"--auth", bad, share},
                     "--auth is not built in: this wyr_host was built without libcrypt; install libcrypt-dev and build "
                     "again, or start without --auth"});
  }
#if WYR_HOST_TLS
  const Key key = NewKey(), other_key = NewKey();
  const Certificate certificate = MakeCertificate("localhost", key.get(), nullptr, nullptr, false);
  const std::string cert = dir.Write("cert.pem", Pem(certificate.get()));
  const std::string plain_key = dir.Write("key.pem", KeyPem(key.get()));
  const std::string other = dir.Write("other.pem", KeyPem(other_key.get()));
  const std::string encrypted = dir.Write("encrypted.pem", KeyPem(key.get(), "passphrase"));
  const std::vector<Case> tls_cases = {
      {{"--tls-cert", dir.path() + "/missing.pem", "--tls-key", plain_key, share},
       "cannot read the certificate " + dir.path() + "/missing.pem: there is no such file; check the name given to "
       "--tls-cert"},
      {{"--tls-cert", cert, "--tls-key", share, share},
       "cannot read the key " + share + ": that is a folder; check the name given to --tls-key"},
      {{"--tls-cert", file, "--tls-key", plain_key, share},
       file + " holds no certificate in PEM form (\"-----BEGIN CERTIFICATE-----\"); give the certificate with --tls-cert"},
      {{"--tls-cert", cert, "--tls-key", cert, share},
       cert + " holds no private key in PEM form (\"-----BEGIN PRIVATE KEY-----\"); give the certificate's key with "
       "--tls-key"},
      {{"--tls-cert", cert, "--tls-key", encrypted, share},
       "the key in " + encrypted + " is encrypted with a passphrase; decrypt it (openssl pkey -in " + encrypted +
           " -out plain.key) and give that with --tls-key"},
      {{"--tls-cert", cert, "--tls-key", other, share},
       "the key in " + other + " is not the key of the certificate in " + cert +
           "; give the certificate and the key that belong together"},
  };
  cases.insert(cases.end(), tls_cases.begin(), tls_cases.end());
#else
  cases.push_back({{"--tls-self-signed", share},
                   "HTTPS is not built in: this wyr_host was built without OpenSSL; install libssl-dev and build "
                   "again, or start without --tls-cert, --tls-key and --tls-self-signed"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Finished f = RunToEnd(c.arguments);
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 1) << "wait status " << f.status;
    EXPECT_EQ(f.err, "wyr_host: " + c.message + "\n");
    EXPECT_EQ(f.out, "");
  }
  close(taken);
}

// The short options are aliases of the long ones, alone, grouped or with their value attached.
TEST(Host, ShortOptionsAreAliasesOfTheLongOnes) {
  struct Case {
    std::vector<std::string> arguments;
    bool uploads;
    bool logged;
  };
  const std::vector<Case> cases = {
      {{"-p", "{port}", "-u", "in", "-q"}, true, false},
      {{"--port={port}", "--upload-dir=in"}, true, true},
      {{"-qp{port}"}, false, false},
      {{"-p{port}", "--quiet", "-uin"}, true, false},
      {{"--port", "{port}"}, false, true},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.arguments) what += arg + " ";
    SCOPED_TRACE(what);
    TempDir dir;
    dir.Write("share/a.txt", "hello\n");
    const std::string out_path = dir.path() + "/out.log";
    const int out = OpenOutput(out_path);
    const int err = OpenOutput(dir.path() + "/err.log");
    HostProcess host({.folder = dir.path() + "/share", .arguments = c.arguments, .output = out, .errors = err});
    close(out);
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());
    const Response r = ParseResponse(Fetch(host.port(), UploadRequest({"x.txt"}, "content")));
    EXPECT_NE(r.body.find(ResourceView(c.uploads ? STR_UPLOAD_DONE : STR_UPLOAD_FAILED)), std::string::npos) << r.body;
    EXPECT_EQ(FileExists(dir.path() + "/share/in/x.txt"), c.uploads);
    host.Stop(SIGTERM);
    EXPECT_EQ(LogLines(ReadFile(out_path)).empty(), !c.logged) << ReadFile(out_path);
  }
}

#if WYR_HOST_TLS
// HTTPS with a certificate made at start for the machine's names and addresses, or given in
// files: the addresses printed are https:// ones, the fingerprint printed is that of the
// certificate served, a certificate made at start holds every address printed (loopback
// too), the access log goes on as over HTTP, and nothing of the key is printed.
TEST(Host, HttpsWithACertificateMadeAtStartOrGivenInFiles) {
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  const Key key = NewKey();
  const Certificate given = MakeCertificate("localhost", key.get(), nullptr, nullptr, false);
  const std::string key_pem = KeyPem(key.get());
  const std::string cert = dir.Write("cert.pem", Pem(given.get()));
  const std::string key_file = dir.Write("key.pem", key_pem);
  for (const bool self_signed : {true, false}) {
    SCOPED_TRACE(self_signed ? "--tls-self-signed" : "--tls-cert, --tls-key");
    const std::string out_path = dir.path() + "/out.log";
    const int out = OpenOutput(out_path);
    const int err = OpenOutput(dir.path() + "/err.log");
    const std::vector<std::string> arguments =
        self_signed ? std::vector<std::string>{"--tls-self-signed"}
                    : std::vector<std::string>{"--tls-cert", cert, "--tls-key", key_file};
    HostProcess host({.folder = dir.path() + "/share", .arguments = arguments, .output = out, .errors = err});
    close(out);
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());
    TlsAnswer answer;
    std::thread client([&] { answer = TlsExchange(host.port(), "GET /a.txt HTTP/1.0\r\n\r\n"); });
    client.join();
    EXPECT_EQ(ParseResponse(answer.raw).body, "hello\n");
    ASSERT_TRUE(WaitFor([&] { return LogLines(ReadFile(out_path)).size() >= 2; }, 10000));
    host.Stop(SIGTERM);

    const std::vector<std::string> lines = Lines(ReadFile(out_path));
    const std::vector<std::string> addresses = StartAddresses(lines, dir.path() + "/share", host.port(), "https");
    ASSERT_FALSE(addresses.empty()) << ReadFile(out_path);
    const std::string fingerprint = Hex(answer.fingerprint);
    if (self_signed) {
      const std::vector<std::string> expected = {
          "  HTTPS with a certificate made for this run and signed by itself: browsers warn about it;",
          "  go on only where they show this SHA-256 fingerprint:", "    " + fingerprint};
      ASSERT_GE(lines.size(), addresses.size() + 3);
      EXPECT_EQ(std::vector<std::string>(lines.begin() + addresses.size(), lines.begin() + addresses.size() + 3), expected);
      BIO* bio = BIO_new_mem_buf(answer.certificate_pem.data(), static_cast<int>(answer.certificate_pem.size()));
      const Certificate served(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
      BIO_free(bio);
      ASSERT_TRUE(served);
      std::vector<std::string> names = addresses;
      names.insert(names.end(), {"localhost", "127.0.0.1"});
      for (std::string name : names) {
        if (name.front() == '[') name = name.substr(1, name.size() - 2);
        in6_addr v6{};
        in_addr v4{};
        const bool address = inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
        EXPECT_EQ(address ? X509_check_ip_asc(served.get(), name.c_str(), 0)
                          : X509_check_host(served.get(), name.c_str(), 0, 0, nullptr),
                  1)
            << name;
      }
    } else {
      EXPECT_EQ(fingerprint, Hex(Fingerprint(given.get())));
      ASSERT_GT(lines.size(), addresses.size());
      EXPECT_EQ(lines[addresses.size()],
                "  HTTPS with the certificate in " + cert + " (SHA-256 fingerprint " + fingerprint + ")");
    }
    const std::optional<LogLine> logged = ParseCommonLog(LogLines(ReadFile(out_path)).back());
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->request, "GET /a.txt HTTP/1.0");
    EXPECT_EQ(logged->status, "200");
    const std::string printed = ReadFile(out_path) + ReadFile(dir.path() + "/err.log");
    for (const std::string& line : Lines(key_pem)) {
      if (line.rfind("-----", 0) != 0) {
        EXPECT_EQ(printed.find(line), std::string::npos) << "a line of the key";
      }
    }
  }
}
#endif

// The QR code's lines, "" when there is none: those between the start lines and the hint how
// to stop, with the colours they set when `colours`, each checked for them.
std::vector<std::string> QrLines(const std::vector<std::string>& lines, bool colours) {
  std::vector<std::string> code;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line == kStopHint) break;
    if (inside || (line.rfind("Serving ", 0) != 0 && line.rfind("  also at ", 0) != 0)) {
      inside = true;
      std::string bare = line;
      if (colours) {
        const std::string set = "\x1b[30;47m";
        const std::string reset = "\x1b[0m";
        EXPECT_TRUE(bare.rfind(set, 0) == 0 && bare.size() >= set.size() + reset.size() &&
                    bare.compare(bare.size() - reset.size(), reset.size(), reset) == 0)
            << bare;
        bare = bare.substr(set.size(), bare.size() - set.size() - reset.size());
      }
      code.push_back(bare);
    }
  }
  return code;
}

// What zbarimg reads in the picture of `code` (lines of half blocks, ink dark), 4 pixels a
// module; "" when it reads nothing.
std::string DecodeQr(const std::vector<std::string>& code, const std::string& folder) {
  std::vector<std::vector<bool>> rows;
  for (const std::string& line : code) {
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (size_t i = 0; i < line.size();) {
      const std::string_view rest = std::string_view(line).substr(i);
      if (rest[0] == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
      } else if (rest.substr(0, 3) == "\u2580") {
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (rest.substr(0, 3) == "\u2584") {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else if (rest.substr(0, 3) == "\u2588") {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else {
        ADD_FAILURE() << "not a half block in: " << line;
        return "";
      }
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  if (rows.empty()) return "";
  // The quiet zone: 4 light modules on every side (the last line's lower half may add one).
  const size_t width = rows[0].size();
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), width) << "row " << r;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (r < 4 || r + 4 >= rows.size() || c < 4 || c + 4 >= width) {
        EXPECT_FALSE(rows[r][c]) << "dark in the quiet zone: row " << r << ", column " << c;
      }
    }
  }
  constexpr size_t kScale = 4;
  std::string image = "P5\n" + std::to_string(width * kScale) + " " + std::to_string(rows.size() * kScale) + "\n255\n";
  for (const std::vector<bool>& row : rows) {
    std::string line;
    for (bool dark : row) line.append(kScale, dark ? '\0' : '\xff');
    for (size_t k = 0; k < kScale; ++k) image += line;
  }
  const std::string path = folder + "/qr.pgm";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(image.data(), 1, image.size(), f);
  fclose(f);
  FILE* zbar = popen(("zbarimg -q --raw '" + path + "' 2>/dev/null").c_str(), "r");
  std::string read;
  char chunk[256];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, zbar)) > 0;) read.append(chunk, n);
  pclose(zbar);
  while (!read.empty() && read.back() == '\n') read.pop_back();
  return read;
}

// --qr draws the first address as a QR code that a reader decodes back to it; on a terminal
// in black on white whatever the terminal's own colours.
TEST(Host, QrCodeDecodesToTheFirstAddress) {
  if (WYR_HOST_QR == 0) GTEST_SKIP() << "this build has no libqrencode: --qr says it is not built in";
  ASSERT_EQ(system("command -v zbarimg > /dev/null"), 0) << "zbarimg is missing (.ci/deps installs zbar-tools)";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "into a file");
    TempDir dir;
    dir.MakeFolder("share");
    const std::string out_path = dir.path() + "/out.log";
    int out = -1;
    int master = -1;
    if (terminal) {
      master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      out = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      out = OpenOutput(out_path);
    }
    ASSERT_GE(out, 0);
    HostProcess host({.folder = dir.path() + "/share", .arguments = {"--qr"}, .output = out});
    close(out);
    std::string text;
    if (terminal) {
      // The terminal ends each line with CR LF.
      fcntl(master, F_SETFL, O_NONBLOCK);
      ASSERT_TRUE(WaitFor([&] {
        char chunk[4096];
        for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text.find(kStopHint) != std::string::npos;
      }, 10000)) << text;
      text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    } else {
      ASSERT_TRUE(host.WaitUntilListening());
      text = ReadFile(out_path);
    }
    const std::vector<std::string> lines = Lines(text);
    const std::vector<std::string> addresses = StartAddresses(lines, dir.path() + "/share", host.port());
    ASSERT_FALSE(addresses.empty()) << text;
    const std::vector<std::string> code = QrLines(lines, terminal);
    ASSERT_GE(code.size(), 10u) << text;
    EXPECT_EQ(DecodeQr(code, dir.path()), "http://" + addresses[0] + ":" + std::to_string(host.port()) + "/") << text;
    host.Stop(SIGTERM);
    if (master >= 0) close(master);
  }
}

// Started with standard descriptors closed, it opens /dev/null on them before anything else,
// so neither the loop's descriptor nor a socket takes their numbers and its lines land where
// they should (here on its standard error) or nowhere.
TEST(Host, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {0, 1, 2}}) {
    SCOPED_TRACE(closed.size() == 1 ? "standard output closed" : "all three closed");
    TempDir dir;
    dir.Write("share/a.txt", "hello\n");
    const std::string err_path = dir.path() + "/err.log";
    const int err = OpenOutput(err_path);
    HostProcess host({.folder = dir.path() + "/share", .errors = err, .closed = closed});
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());
    for (int fd : closed) {
      char target[64] = "";
      readlink(("/proc/" + std::to_string(host.pid()) + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
    EXPECT_EQ(ParseResponse(Fetch(host.port(), "GET /a.txt HTTP/1.0\r\n\r\n")).body, "hello\n");
    const int status = host.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    if (closed.size() == 1) {
      EXPECT_EQ(ReadFile(err_path), "Server stopped (SIGTERM)\n");
    }
  }
}

// Connections cut off are those still open when it stops, whatever they were doing: a head
// not yet whole, a download, an upload arriving, a listing sent in batches. Each is freed as
// the host ends: under the sanitizers, with leak detection on, nothing is left.
TEST(Host, StopIsOneLineThatCountsTheConnectionsCutOffAndFreesThem) {
  enum Doing { kHead, kDownload, kUpload, kListing };
  struct Case {
    int signal;
    std::vector<Doing> clients;
    std::string line;
  };
  const std::vector<Case> cases = {
      {SIGINT, {}, "Server stopped (SIGINT)\n"},
      {SIGTERM, {kHead}, "Server stopped (SIGTERM), 1 connection cut off\n"},
      {SIGINT, {kHead, kHead, kHead}, "Server stopped (SIGINT), 3 connections cut off\n"},
      {SIGHUP, {kHead}, "Server stopped (SIGHUP), 1 connection cut off\n"},
      {SIGTERM, {kDownload, kUpload, kListing, kHead}, "Server stopped (SIGTERM), 4 connections cut off\n"},
  };
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  dir.Write("share/large.bin", RandomBytes(16 * 1024 * 1024, 61));
  // A page far larger than what the sockets hold, so that it goes in batches.
  for (int i = 0; i < 4000; ++i) dir.Write("share/many/entry-with-a-long-name-" + std::to_string(i) + ".txt", "");
  const std::string in = dir.MakeFolder("in");
  const std::string boundary = "----WyrStopBoundary";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"cut.bin\"\r\n\r\n" +
                           RandomBytes(512 * 1024, 62) + "\r\n--" + boundary + "--\r\n";
  const std::string upload = "POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string err_path = dir.path() + "/err.log";
    const int err = OpenOutput(err_path);
    HostProcess host({.folder = dir.path() + "/share", .upload_dir = in, .errors = err});
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());
    std::vector<int> clients;
    for (Doing doing : c.clients) {
      clients.push_back(ConnectTo(host.port(), 16 * 1024));
      const std::string sent = doing == kHead       ? "GET /a.txt HTTP/1.0\r\n"
                               : doing == kDownload ? "GET /large.bin HTTP/1.0\r\n\r\n"
                               : doing == kListing  ? "GET /many/ HTTP/1.0\r\n\r\n"
                                                    : upload;
      ASSERT_TRUE(SendAll(clients.back(), sent));
    }
    const std::string fds = "/proc/" + std::to_string(host.pid()) + "/fd";
    auto sockets = [&] {
      int count = 0;
      for (const std::string& name : ListFolder(fds)) {
        char target[64] = "";
        if (readlink((fds + "/" + name).c_str(), target, sizeof target - 1) > 0 && strncmp(target, "socket:", 7) == 0) ++count;
      }
      return count;
    };
    ASSERT_TRUE(WaitFor([&] { return sockets() == 1 + static_cast<int>(clients.size()); }, 10000));
    if (std::count(c.clients.begin(), c.clients.end(), kUpload) > 0) {
      ASSERT_TRUE(WaitFor([&] { return FilesOpenIn(in, host.pid()) == 1; }, 10000)) << "the upload did not begin";
    }
    const int status = host.Stop(c.signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << ReadFile(err_path);
    EXPECT_EQ(ReadFile(err_path), c.line);
    EXPECT_TRUE(ListFolder(in).empty());
    for (int fd : clients) close(fd);
  }
}

// With --bind it prints the addresses it is bound to, loopback ones included, and takes
// connections there alone; over loopback alone no password crosses a network, so it does
// not warn about them.
TEST(Host, BindPrintsTheAddressesItIsBoundTo) {
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  const std::string users = dir.Write("users", "ann:$6$XZ3OWKbXdGB2M4lY$YN7v.CCgaGcoAycHUt8Dcl4vGwfN1I8VmYkHpm3DpkEXjP/"
                                               "mJ7W/TM80YDSnYZsbN3Gx06eTJ/Ii5Rv7OihI1.\n");
  // What localhost stands for here, as the host prints it (IPv6 in brackets), IPv4 first.
  std::vector<std::string> localhost = AddressesOf("localhost");
  ASSERT_FALSE(localhost.empty());
  for (std::string& address : localhost) {
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
  }
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> addresses;
    std::string auth_line;
  };
  std::vector<Case> cases = {
      {{"--bind", "127.0.0.1", "--bind=::1"}, {"127.0.0.1", "[::1]"}, ""},
      {{"--bind", "localhost"}, localhost, ""},
  };
  if (WYR_HOST_CRYPT == 1) {
    cases.push_back({{"--bind", "127.0.0.1", "--auth", users, "--auth-uploads-only"},
                     {"127.0.0.1"},
                     "  uploads need the password of a user of " + users});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const std::string out_path = dir.path() + "/out.log";
    const std::string err_path = dir.path() + "/err.log";
    const int out = OpenOutput(out_path);
    const int err = OpenOutput(err_path);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-q");  // the start lines alone
    HostProcess host({.folder = dir.path() + "/share", .arguments = arguments, .output = out, .errors = err});
    close(out);
    close(err);
    ASSERT_TRUE(host.WaitUntilListening(10000, static_cast<int>(c.addresses.size())));
    const std::string port = std::to_string(host.port());
    std::vector<std::string> expected;
    for (const std::string& address : c.addresses) {
      expected.push_back((expected.empty() ? "Serving " + dir.path() + "/share at " : std::string("  also at ")) +
                         "http://" + address + ":" + port + "/");
    }
    if (!c.auth_line.empty()) expected.push_back(c.auth_line);
    expected.push_back(kStopHint);
    EXPECT_EQ(Lines(ReadFile(out_path)), expected);
    EXPECT_EQ(ReadFile(err_path), "");
    EXPECT_LT(ConnectToAddress("127.0.0.2", host.port()), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    host.Stop(SIGTERM);
  }
}

// With --auth on every address the host warns that passwords cross the network readable;
// over HTTPS they travel encrypted, so it does not.
TEST(Host, PasswordWarningOnlyOverPlainHttp) {
  if (WYR_HOST_CRYPT != 1) GTEST_SKIP() << "built without the crypt library";
  TempDir dir;
  dir.Write("share/a.txt", "hello\n");
  const std::string users = dir.Write("users", "ann:$6$XZ3OWKbXdGB2M4lY$YN7v.CCgaGcoAycHUt8Dcl4vGwfN1I8VmYkHpm3DpkEXjP/"
                                               "mJ7W/TM80YDSnYZsbN3Gx06eTJ/Ii5Rv7OihI1.\n");
  const std::string warning = "wyr_host: warning: passwords cross the network readable";
  struct Case {
    std::vector<std::string> arguments;
    bool warns;
  };
  std::vector<Case> cases = {{{}, true}};
#if WYR_HOST_TLS
  const Key key = NewKey();
  const std::string cert = dir.Write("cert.pem", Pem(MakeCertificate("localhost", key.get(), nullptr, nullptr, false).get()));
  const std::string key_file = dir.Write("key.pem", KeyPem(key.get()));
  cases.push_back({{"--tls-self-signed"}, false});
  cases.push_back({{"--tls-cert", cert, "--tls-key", key_file}, false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "plain HTTP" : c.arguments.front());
    const std::string out_path = dir.path() + "/out.log";
    const std::string err_path = dir.path() + "/err.log";
    const int out = OpenOutput(out_path);
    const int err = OpenOutput(err_path);
    std::vector<std::string> arguments = {"--auth", users, "-q"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    HostProcess host({.folder = dir.path() + "/share", .arguments = arguments, .output = out, .errors = err});
    close(out);
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());
    host.Stop(SIGTERM);
    const std::string printed = ReadFile(err_path);
    EXPECT_EQ(printed.find(warning) != std::string::npos, c.warns) << printed;
    EXPECT_NE(ReadFile(out_path).find("  all requests need the password of a user of " + users + "\n"), std::string::npos);
  }
}

// A password file the share would serve is warned of at start; one the share hides (its
// name or a folder above it starts with ".") or that lies outside is not.
TEST(Host, WarnsOfAPasswordFileTheShareServes) {
  if (WYR_HOST_CRYPT != 1) GTEST_SKIP() << "built without the crypt library";
  TempDir dir;
  const std::string line = "ann:$6$XZ3OWKbXdGB2M4lY$YN7v.CCgaGcoAycHUt8Dcl4vGwfN1I8VmYkHpm3DpkEXjP/"
                           "mJ7W/TM80YDSnYZsbN3Gx06eTJ/Ii5Rv7OihI1.\n";
  dir.Write("share/a.txt", "hello\n");
  const struct {
    std::string file;
    bool warns;
  } cases[] = {
      {"share/users.txt", true}, {"share/sub/users", true},    {"share/.users", false},
      {"share/.priv/users", false}, {"users", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string users = dir.Write(c.file, line);
    const std::string err_path = dir.path() + "/err.log";
    const int err = OpenOutput(err_path);
    HostProcess host({.folder = dir.path() + "/share",
                      .arguments = {"--auth", users, "--bind", "127.0.0.1", "-q"},
                      .errors = err});
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());
    host.Stop(SIGTERM);
    const std::string printed = ReadFile(err_path);
    EXPECT_EQ(printed.find("lies in the shared folder, so it can be downloaded") != std::string::npos, c.warns) << printed;
  }
}

// --hash-password prints a line for the password file: from a pipe it reads one line; from a
// terminal it asks twice with echo off, and two answers that differ print nothing.
TEST(Host, HashPasswordPrintsALineForThePasswordFile) {
  TempDir dir;
  const auto piped = [&](const std::string& input) {
    const std::string path = dir.Write("input", input);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Finished f = RunToEnd({"--hash-password", "ann"}, fd);
    close(fd);
    return f;
  };
  if (WYR_HOST_CRYPT == 0) {
    const Finished f = piped("open sesame\n");
    EXPECT_EQ(f.err, "wyr_host: --hash-password is not built in: this wyr_host was built without libcrypt; install "
                     "libcrypt-dev and build again\n");
    return;
  }
  for (const std::string& input : {std::string("open sesame\n"), std::string("open sesame\r\nmore\n"),
                                   std::string("open sesame")}) {
    const Finished f = piped(input);
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0) << f.err;
    EXPECT_EQ(f.err, "");
    ASSERT_EQ(f.out.rfind("ann:$", 0), 0u) << f.out;
    ASSERT_EQ(f.out.back(), '\n');
    std::vector<PasswordEntry> entries;
    int bad_line = -1;
    ParsePasswordFile(f.out, entries, bad_line);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(bad_line, 0);
    PasswordChecker checker;
    EXPECT_TRUE(checker.Matches("open sesame", entries[0].hash));
  }
  for (const std::string& input : {std::string(""), std::string("\n"), std::string(5000, 'p')}) {
    const Finished f = piped(input);
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, input.size() > 4096 ? "wyr_host: a password longer than 4096 bytes; choose a shorter one\n"
                                         : "wyr_host: no password given; nothing was printed\n");
  }

  // On a terminal: what the terminal shows holds the prompts and no password.
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the same twice" : "two that differ");
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    std::string shown;
    std::thread typist([&] {
      const auto wait_for = [&](const std::string& text) {
        return WaitFor([&] {
          char chunk[256];
          pollfd ready{master, POLLIN, 0};
          if (poll(&ready, 1, 0) == 1) {
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n > 0) shown.append(chunk, static_cast<size_t>(n));
          }
          return shown.find(text) != std::string::npos;
        }, 10000);
      };
      if (!wait_for("Password for ann: ")) return;
      write(master, "open sesame\n", 12);
      if (!wait_for("Again: ")) return;
      write(master, same ? "open sesame\n" : "open sesam\n", same ? 12 : 11);
    });
    const Finished f = RunToEnd({"--hash-password", "ann"}, terminal, terminal);
    typist.join();
    // What the terminal still holds: the second line feed, and an error.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[256];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) shown.append(chunk, static_cast<size_t>(n));
    close(terminal);
    close(master);
    EXPECT_EQ(shown.find("open"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Password for ann: \r\nAgain: \r\n"), std::string::npos) << shown;
    if (same) {
      EXPECT_EQ(f.out.rfind("ann:$y$", 0), 0u) << f.out;
    } else {
      EXPECT_EQ(f.out, "");
      EXPECT_NE(shown.find("wyr_host: the two passwords differ; nothing was printed, try again"), std::string::npos)
          << shown;
    }
  }
}

}  // namespace
