// wyr_host as its user meets it, run as a process of its own and stopped with real signals:
// the start lines with the addresses it can be reached at, the access log in the Common Log
// Format and the upload outcomes, a log written into a pipe that nobody reads, an upload
// folder it cannot write, bad arguments, --version, and the line it prints when it stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "response/resource_strings.h"
#include "tests/support/test_server.h"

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

// The lines after the start lines ("Serving ..." and the indented ones under it).
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("Serving ", 0) != 0 && line.rfind("  ", 0) != 0) lines.push_back(line);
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

std::string UploadRequest(const std::string& name, const std::string& content) {
  const std::string boundary = "----HostTestBoundary5c1d";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                           "\"\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return "POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The machine's global IPv6 addresses as iproute2 lists them; empty without ip(8).
std::set<std::string> GlobalIPv6Addresses() {
  std::set<std::string> addresses;
  FILE* ip = popen("ip -6 -o addr show scope global 2>/dev/null", "r");
  if (ip == nullptr) return addresses;
  char line[512];
  static const std::regex inet6(R"(\binet6 ([0-9a-f:]+)/)");
  while (fgets(line, sizeof line, ip) != nullptr) {
    std::cmatch m;
    if (std::regex_search(line, m, inet6)) addresses.insert(m[1]);
  }
  pclose(ip);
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

  // Where it can be reached: IPv4 addresses plain, global IPv6 ones bracketed, never a
  // loopback or link-local one.
  std::vector<std::string> start = Lines(ReadFile(out_path));
  ASSERT_GE(start.size(), 2u);
  EXPECT_TRUE(std::regex_match(start[0], std::regex("Serving " + dir.path() + "/share at http://\\S+:" + port + "/")))
      << start[0];
  std::set<std::string> shown_ipv6;
  for (const std::string& line : start) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("  also at http://(.*):" + port + "/"))) continue;
    const std::string address = m[1];
    in6_addr v6{};
    in_addr v4{};
    if (address.front() == '[' && address.back() == ']' &&
        inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), &v6) == 1) {
      EXPECT_FALSE(IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) << line;
      shown_ipv6.insert(address.substr(1, address.size() - 2));
    } else {
      EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &v4), 1) << line;
      EXPECT_NE(address.rfind("127.", 0), 0u) << line;
    }
  }
  for (const std::string& address : GlobalIPv6Addresses()) EXPECT_EQ(shown_ipv6.count(address), 1u) << address;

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
      {"upload", UploadRequest("up caf\xc3\xa9 \x1b.txt", "content"), "POST /f2.htm HTTP/1.0"},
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
  ASSERT_EQ(errors.size(), 2u) << ReadFile(err_path);
  // The name as its owner reads it, with only the control byte escaped.
  const std::string stored = R"(] upload from 127.0.0.1 stored "up café \x1b.txt" as )" + in + R"(/up café \x1b.txt, 7 bytes)";
  EXPECT_EQ(errors[0].front(), '[');
  EXPECT_NE(errors[0].find(stored), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "Server stopped (SIGTERM)");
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

  const Response r = ParseResponse(Fetch(host.port(), UploadRequest("x.txt", "content")));
  EXPECT_NE(r.body.find(ResourceView(STR_UPLOAD_FAILED)), std::string::npos) << r.body;
  const std::string outcome = "upload from 127.0.0.1 failed: \"x.txt\": cannot write into the upload folder: " +
                              std::string(strerror(EACCES));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(err_path).find(outcome) != std::string::npos; }, 10000))
      << ReadFile(err_path);
  chmod(in.c_str(), 0755);
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the host with `arguments` to its end.
Finished RunToEnd(const std::vector<std::string>& arguments) {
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
    dup2(err, 2);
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

TEST(Host, BadArgumentsAreNamedWithTheReasonBeforeTheUsage) {
  const std::string usage = RunToEnd({"--help"}).out;
  ASSERT_EQ(usage.rfind("Usage: wyr_host ", 0), 0u) << usage;
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--port"}, "--port needs a number from 1 to 65535"},
      {{"--port", "80x"}, "--port 80x: not a number from 1 to 65535"},
      {{"--port", "0"}, "--port 0: not a number from 1 to 65535"},
      {{"--port", "99999999999999999999"}, "--port 99999999999999999999: not a number from 1 to 65535"},
      {{"--upload-dir"}, "--upload-dir needs a folder"},
      {{"--upload-dir", ""}, "--upload-dir needs a folder"},
      {{"--verbose"}, "--verbose: unknown option"},
      {{"one", "two"}, "two: one folder only (one is shared already)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Finished f = RunToEnd(c.arguments);
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 2) << "wait status " << f.status;
    EXPECT_EQ(f.err, "wyr_host: " + c.message + "\n\n" + usage);
    EXPECT_EQ(f.out, "");
  }
  const Finished version = RunToEnd({"--version"});
  EXPECT_TRUE(WIFEXITED(version.status) && WEXITSTATUS(version.status) == 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(wyr_host \d+\.\d+\.\d+\n)"))) << version.out;
}

// Connections cut off are those still open when it stops: here clients that have not sent
// their whole head.
TEST(Host, StopIsOneLineThatCountsTheConnectionsCutOff) {
  struct Case {
    int signal;
    int open_connections;
    std::string line;
  };
  const std::vector<Case> cases = {
      {SIGINT, 0, "Server stopped (SIGINT)\n"},
      {SIGTERM, 1, "Server stopped (SIGTERM), 1 connection cut off\n"},
      {SIGINT, 3, "Server stopped (SIGINT), 3 connections cut off\n"},
      {SIGHUP, 1, "Server stopped (SIGHUP), 1 connection cut off\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    dir.Write("share/a.txt", "hello\n");
    const std::string err_path = dir.path() + "/err.log";
    const int err = OpenOutput(err_path);
    // It ends with those connections open and never frees them, which LeakSanitizer would
    // report in the sanitizer build.
    HostProcess host({.folder = dir.path() + "/share", .environment = {SanitizerOptions(":detect_leaks=0")}, .errors = err});
    close(err);
    ASSERT_TRUE(host.WaitUntilListening());
    std::vector<int> clients;
    for (int i = 0; i < c.open_connections; ++i) {
      clients.push_back(ConnectTo(host.port()));
      SendAll(clients.back(), "GET /a.txt HTTP/1.0\r\n");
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
    ASSERT_TRUE(WaitFor([&] { return sockets() == 1 + c.open_connections; }, 10000));
    const int status = host.Stop(c.signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(ReadFile(err_path), c.line);
    for (int fd : clients) close(fd);
  }
}

}  // namespace
