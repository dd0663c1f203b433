// Test support implementation.
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "api/module_state.h"
#include "api/wyr_api.h"
#include "common/resource_strings.h"
#include "platform/message_loop.h"
#include "server/wyr_server.h"

namespace wyrtest {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

// Makes a folder of its own for each object by letting mkdtemp replace the six X's in the pattern.
// mkdtemp writes into its argument, so the pattern is copied to a mutable buffer that ends in a
// NUL. The parent must already exist, or the constructor throws.
TempDir::TempDir(const std::string& parent) {
  std::string pattern = (fs::path(parent) / "wyr-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // With an error_code, a removal that fails is ignored; the throwing overload could end the
  // process from inside a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Creates missing parent folders and replaces an existing file. `relative` must not start with a
// slash, because path's operator/ would then drop path_ and write outside the temporary folder.
// The stream closes on return, so the caller finds the file complete.
std::string TempDir::Write(const std::string& relative, std::string_view content) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

std::string TempDir::MakeFolder(const std::string& relative) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p);
  return p.string();
}

// Checks that the viewport, title and style elements directly follow <html>, in any order and once
// each, and returns the page without them so that a test can compare the remainder exactly.
// `title` must be given as it stands in the page, with any escapes. Failures are recorded as
// non-fatal, so the caller still gets a string.
std::string WithoutHeadElements(const std::string& page, const std::string& title) {
  const std::string html = "<html>";
  if (page.compare(0, html.size(), html) != 0) {
    ADD_FAILURE() << "the page does not start with <html>: " << page.substr(0, 80);
    return page;
  }
  std::string rest = page.substr(html.size());
  const std::string viewport = R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";
  const std::string title_element = "<title>" + title + "</title>";
  bool viewport_seen = false, title_seen = false, style_seen = false;
  // Each pass removes at most one element from the front, so three passes cover any order of the
  // three. With style, title, viewport, the passes take them in just that order; a foreign element
  // in front stops all progress and leaves the flags below false.
  for (int i = 0; i < 3; ++i) {
    if (!viewport_seen && rest.compare(0, viewport.size(), viewport) == 0) {
      viewport_seen = true;
      rest.erase(0, viewport.size());
    } else if (!title_seen && rest.compare(0, title_element.size(), title_element) == 0) {
      title_seen = true;
      rest.erase(0, title_element.size());
    } else if (!style_seen && rest.compare(0, 7, "<style>") == 0 && rest.find("</style>") != std::string::npos) {
      style_seen = true;
      // 8 is the length of "</style>", so the erase takes the closing tag too.
      rest.erase(0, rest.find("</style>") + 8);
    }
  }
  EXPECT_TRUE(viewport_seen) << "no viewport element right after <html>: " << page.substr(0, 200);
  EXPECT_TRUE(title_seen) << "no " << title_element << " right after <html>: " << page.substr(0, 200);
  EXPECT_TRUE(style_seen) << "no style element right after <html>: " << page.substr(0, 200);
  EXPECT_EQ(rest.find("<style"), std::string::npos) << "a second style element";
  return html + rest;
}

// A file that cannot be opened gives an empty string, the same as an empty file; use FileExists
// where the difference matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link whose target is gone still counts as
  // existing.
  return fs::exists(fs::symlink_status(path, ec));
}

// Gives bare names in the order the file system yields them, so sort before comparing with a fixed
// list. A folder that cannot be opened gives an empty list.
std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
  return names;
}

int CountOpenDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count - 1;  // the descriptor of the walk itself
}

int ConnectTo(int port, int receive_buffer) { return ConnectFrom("", port, receive_buffer); }

// Takes numeric addresses only, IPv6 tried first, and resolves no names. Returns a connected
// descriptor the caller must close, or -1 with errno telling why, so that tests can check the
// reason.
int ConnectToAddress(const std::string& address, int port) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  const bool ipv6 = inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
  if (!ipv6 && inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  const int connected = ipv6 ? connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                             : connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  if (connected != 0) {
    // close may change errno, so the error from connect is kept across it.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string LoopbackAddress(int i) {
  return "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
}

int ConnectFrom(const std::string& source, int port, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles the window scale during the handshake.
  if (receive_buffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!source.empty()) {
    // The port is chosen at connect, as for any client: bound now, it would come from the
    // ports FreePort hands out, and a host about to listen on one could find it taken.
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Lingering with a time of zero makes close drop unsent data and send a reset instead of the usual
// orderly end, so the peer sees an aborted connection.
void CloseWithReset(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; otherwise SIGPIPE could end the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t Receive(int fd, void* buffer, size_t length, int flags) {
  ssize_t n;
  do {
    n = recv(fd, buffer, length, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Collects bytes until the peer closes. An error, such as a receive timeout or a reset, ends it in
// the same way, so the result may be a partial answer.
std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = Receive(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Takes exactly one answer off a connection that may carry several. Bytes read past its end stay
// in `rest`, which the caller must pass again unchanged for the next answer. If the connection
// ends early, whatever came is returned and `rest` is left empty.
std::string ReadAnswer(int fd, std::string& rest, bool head_only) {
  char buffer[65536];
  auto more = [&] {
    ssize_t n = Receive(fd, buffer, sizeof buffer);
    if (n > 0) rest.append(buffer, static_cast<size_t>(n));
    return n > 0;
  };
  size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::exchange(rest, std::string());
  }
  // The 4 keeps the blank line in the head. From here `length` counts from the start of `rest`: a
  // head ending at offset 96 with a Content-length of 10 gives 96 + 4 + 10 = 110.
  const Response head = ParseResponse(rest.substr(0, end + 4));
  size_t length = end + 4;
  // An answer to HEAD may state a length without sending a body, so head_only must be set for it
  // or the loop below would wait for bytes that never come. Without a stated length, the body runs
  // until the connection closes.
  if (!head_only && head.HasHeader("Content-length")) {
    length += std::stoull(head.Header("Content-length"));
  } else if (!head_only) {
    while (more()) {
    }
    length = rest.size();
  }
  while (rest.size() < length) {
    if (!more()) return std::exchange(rest, std::string());
  }
  std::string answer = rest.substr(0, length);
  rest.erase(0, length);
  return answer;
}

// The name must match exactly, including case, and the first of several equal headers wins. A
// missing header and an empty one both give "", which HasHeader tells apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) return true;
  }
  return false;
}

Response ParseResponse(const std::string& raw) {
  Response r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  // Keeping the first CRLF of the blank line means the last header line ends like the others.
  // Without a blank line, everything counts as head and the body is empty.
  std::string head = end == std::string::npos ? raw : raw.substr(0, end + 2);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  // `pos` is at the CRLF before the next line. For "HTTP/1.0 200 OK", "A: b" and a blank line, it
  // starts at 15, the line is cut from 17 up to the CRLF at 21, and then 21 + 2 equals the head's
  // size of 23, which ends the loop. Lines without ": " are left out of the headers.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next - pos - 2);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return r;
}

// Starts the server inside the test process. No fixed port is asked for, so the real one is read
// back from g_server afterwards. snprintf bounds the copy of the folder, cutting a path longer
// than the field.
TestServer::TestServer(const std::string& shared_folder) {
  wyr_server_params params{};
  params.port = 0;
  snprintf(params.shared_folder, sizeof params.shared_folder, "%s", shared_folder.c_str());
  if (wyr_start_server(&params) != WYR_OK) throw std::runtime_error("server did not start");
  port_ = g_server->port;
}

TestServer::~TestServer() {
  wyr_stop_server();
  // Let connections that are still ending finish.
  platform::MessageLoop::Current().Pump(0);
}

void TestServer::EnableUpload(const std::string& folder, int enable) {
  wyr_ful_params params{};
  snprintf(params.upload_folder, sizeof params.upload_folder, "%s", folder.c_str());
  wyr_enable_file_upload(&params, enable);
}

// Runs this thread's message loop until `done` holds. `done` is called on this thread between
// pumps and is checked before the deadline, so a condition that already holds succeeds even with a
// timeout of 0.
bool TestServer::PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.Pump(5);
  }
  return true;
}

// The client gets a thread of its own because it may block on its socket, while the server can
// only answer as long as this thread pumps the loop. The client must therefore not touch the loop
// itself, and must return by itself, since the join waits for it even after a timeout.
void TestServer::RunClient(const std::function<void()>& client, int timeout_ms) {
  std::atomic<bool> finished{false};
  std::thread t([&] {
    client();
    finished = true;
  });
  bool ok = PumpUntil([&] { return finished.load(); }, timeout_ms);
  // Joined before the throw: destroying a thread that is still joinable would terminate the
  // process.
  t.join();
  if (!ok) throw std::runtime_error("client did not finish in time");
}

// Sends one request and reads until the server closes, so the request must be one after which it
// does. A failed connect gives an empty string. The captured locals outlive the thread because
// RunClient joins it.
std::string TestServer::Exchange(std::string_view request) {
  std::string response;
  RunClient([&] {
    int fd = ConnectTo(port_);
    if (fd < 0) return;
    SendAll(fd, request);
    response = ReadToEnd(fd);
    close(fd);
  });
  return response;
}

std::vector<std::string> AddressesOf(const std::string& name) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  // Without a socket type, getaddrinfo lists each address once per type; repeats that still occur
  // are dropped below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[64];
    getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  // Puts IPv4 addresses first, told by the absence of a colon, and keeps the resolver's order
  // within each family.
  std::stable_partition(addresses.begin(), addresses.end(), [](const std::string& a) { return a.find(':') == a.npos; });
  return addresses;
}

// Builds the multipart body of a browser's upload form: one part for each file, then the submit
// button's field. Names and contents go in as they are, so `boundary` must not occur in a content,
// and a quote in a name reaches the server unescaped.
std::string BrowserBody(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, content] : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "\r\nContent-Disposition: form-data; name=\"submit\"\r\n\r\nUploadNow\r\n--" +
         boundary + "--\r\n";
}

// Builds the upload result page a test expects, from the same resource strings the program holds.
// Each line goes in as HTML, so the caller escapes it; with no lines the list is left out
// altogether.
std::string UploadPage(bool stored, const std::vector<std::string>& lines) {
  std::string page = std::string(ResourceView(STR_PAGE_OPEN)) +
                     std::string(ResourceView(stored ? STR_UPLOAD_DONE : STR_UPLOAD_FAILED)) +
                     std::string(ResourceView(STR_PAGE_HEADING_END));
  if (!lines.empty()) {
    page += "<ul>\n";
    for (const std::string& line : lines) page += "<li>" + line + "</li>\n";
    page += "</ul>\n";
  }
  return page + "<p><a href=\"/\">Back to the shared folder</a>\n\r\n";
}

// Makes a test name of letters, digits and underscores, as GoogleTest requires of parameter names.
// A run of other characters becomes one underscore and a trailing one is dropped: 3 and "a--b/"
// give "3_a_b". The leading index keeps names distinct when their texts are alike or cut at 60
// characters.
std::string CaseName(size_t index, std::string_view text) {
  std::string name = std::to_string(index) + "_";
  for (char c : text) {
    if (name.size() >= 60) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  if (name.back() == '_') name.pop_back();
  return name;
}

namespace {

// Whether nothing listens or is bound on `port` of any address, as the host would take it.
bool PortIsFree(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int family = AF_INET6;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    family = AF_INET;
  }
  if (fd < 0) return false;
  bool free = false;
  if (family == AF_INET6) {
    int off = 0;
    // With IPV6_V6ONLY off, the bind covers IPv4 too, so a port taken on either family fails it.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  close(fd);
  return free;
}

}  // namespace

int FreePort() {
  // A port the kernel hands out for our own clients' connections (thousands of them in some
  // tests) could be taken between now and the host's listen: pick below that range, at random
  // so that tests running at once rarely pick the same one.
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // A start of 12000 or less, or an unreadable file, keeps the default, so there are always at
  // least 2001 ports to pick from: a start of 12001 gives 10000 to 12000.
  if (int first = 0; range >> first && first > 12000) low = first;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    if (PortIsFree(port)) return port;
  }
  // After 200 misses the kernel chooses: binding to port 0 takes a free port, and getsockname
  // tells which. It is released again before the return, so the caller should use it soon.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns user plus system time in clock ticks, or -1 when the process has no readable stat file.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may itself hold spaces and parentheses, so fields are
  // counted from the last ')'. Skipping ") " makes the first field read number 3, which is why the
  // loop starts there; 14 and 15 are the user and system times.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int OpenDescriptorsOf(pid_t pid) { return static_cast<int>(ListFolder("/proc/" + std::to_string(pid) + "/fd").size()); }

std::string DescriptorsOf(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  std::string out;
  for (const std::string& name : ListFolder(fds)) {
    // A descriptor may be closed between the listing and this read; its target is then shown as
    // empty instead of raising an exception.
    std::error_code ec;
    out += name + " -> " + fs::read_symlink(fds + name, ec).string() + "\n";
  }
  return out;
}

// Counts descriptors by the path their /proc link shows; a pid of 0 means this process. Files
// already unlinked, or never named, still count, as their link keeps the folder's path in front.
// The folder must exist.
int FilesOpenIn(const std::string& folder, pid_t pid) {
  std::error_code ec;
  // The links show resolved paths, so the folder is resolved too. The closing slash keeps
  // "/tmp/ab/x" from counting as inside "/tmp/a".
  const std::string inside = fs::canonical(folder, ec).string() + "/";
  const std::string fds = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(inside, 0) == 0) ++count;
  }
  return count;
}

// Raises the soft limit to the hard one, which needs no privilege, and tells whether that is
// enough; a test that needs more descriptors can then skip. The change lasts for the whole process
// and is inherited by its children.
bool RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= needed;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // 6 is the length of "VmRSS:"; stol skips the blanks before the number and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Gives a whole NAME=value entry, as HostProcess takes in its environment. `added` follows the
// inherited options directly, so it must bring its own separator.
std::string SanitizerOptions(const std::string& added) {
  const char* ours = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (ours != nullptr ? ours : "") + added;
}

// Sleeps between checks and pumps no message loop, so it suits conditions met by another process
// or thread; for a TestServer on this thread use PumpUntil.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts wyr_host, through the run_through command if one is given, and returns without waiting
// for it to listen. An argument may hold "{port}", which becomes the chosen port; only if none
// does is --port added, so a test can state the port in a form of its own.
HostProcess::HostProcess(const Options& options) : port_(FreePort()) {
  const std::string host = std::string(WYR_BUILD_DIR) + "/wyr_host";
  std::vector<std::string> args = options.run_through;
  args.push_back(host);
  bool port_given = false;
  std::vector<std::string> arguments = options.arguments;
  for (std::string& arg : arguments) {
    if (const size_t at = arg.find("{port}"); at != std::string::npos) {
      arg.replace(at, 6, std::to_string(port_));
      port_given = true;
    }
  }
  if (!port_given) args.insert(args.end(), {"--port", std::to_string(port_)});
  if (!options.upload_dir.empty()) {
    args.push_back("--upload-dir");
    args.push_back(options.upload_dir);
  }
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back(options.folder);
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must not change from here on.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // putenv keeps the pointer it is given and wants it mutable, so the entries are copied, and
  // before the fork, leaving less to allocate in the child.
  std::vector<std::string> environment = options.environment;
  pid_ = fork();
  if (pid_ != 0) return;
  for (std::string& entry : environment) putenv(entry.data());
  if (options.max_descriptors != 0) {
    rlimit limit{options.max_descriptors, options.max_descriptors};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.max_file_size != 0) {
    rlimit limit{options.max_file_size, options.max_file_size};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The host's own dispositions, not ours: an ignored signal would stay ignored across exec.
  for (int sig : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
  // The signal mask also survives exec; a signal blocked in the test would never reach the host.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.output >= 0) {
    dup2(options.output, 1);
  } else {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
  }
  // The outputs are duplicated before close_range closes their originals, and options.closed comes
  // last so that a test can start the host without even a standard descriptor.
  if (options.errors >= 0) dup2(options.errors, 2);
  close_range(3, ~0u, 0);  // the host starts with no descriptor of ours
  for (int fd : options.closed) close(fd);
  execvp(argv[0], argv.data());
  // _exit skips the exit handlers and stream buffers copied from the test process, which exit
  // would run and flush a second time. 127 is the shell's status for a command not found.
  _exit(127);
}

HostProcess::~HostProcess() { Stop(SIGTERM); }

// Waits until the host answers a request and then holds exactly `listening` sockets. Each of the
// two waits has the full timeout_ms, so the call can take about twice that.
bool HostProcess::WaitUntilListening(int timeout_ms, int listening) {
  // A whole exchange, so that the host has taken the connection that asks before it is
  // counted below (a HEAD of the folder opens nothing).
  const bool answered_once = WaitFor([&] {
    int fd = ConnectTo(port_);
    if (fd < 0) return false;
    // Keeps one attempt from blocking for good on a host that accepts but does not answer.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool answered = SendAll(fd, "HEAD / HTTP/1.0\r\n\r\n") && ReadToEnd(fd).rfind("HTTP/1.0 ", 0) == 0;
    close(fd);
    return answered;
  }, timeout_ms);
  // Until the host has ended that connection, it counts among its descriptors. Its
  // standard outputs, which may be sockets, are not counted.
  auto sockets = [&] {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      if (std::stoi(entry.path().filename().string()) <= 2) continue;
      count += fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  return answered_once && WaitFor([&] { return sockets() == listening; }, timeout_ms);
}

// Ends the host and returns its raw wait status, to be read with WIFEXITED and the like, or -1 if
// it was not running or had to be killed. It may be called before the destructor, whose own call
// then does nothing.
int HostProcess::Stop(int signal) {
  // Needed also after a failed fork: kill with a pid of -1 would signal every process the user may
  // signal.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  kill(pid_, SIGCONT);  // a host a test stopped (SIGSTOP) takes the signal too
  int status = 0;
  // A host that does not end on the signal within a generous time counts as not stopping.
  bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000);
  if (!ended) {
    kill(pid_, SIGKILL);
    // Reaps the killed host, so that no zombie stays behind.
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return ended ? status : -1;
}

// The standard fixes mt19937's sequence, so a seed gives the same bytes on every run and machine;
// the low eight bits of each number are kept.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace wyrtest
