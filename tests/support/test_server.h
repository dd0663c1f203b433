// Test support: the server started in this process on a free port, its loop pumped on the
// test thread while blocking clients run on other threads, plus small file and socket helpers.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wyrtest {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  // Made in `parent` instead (a tmpfs such as /dev/shm, whose files keep any time).
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/relative, making folders on the way.
  std::string Write(const std::string& relative, std::string_view content) const;
  std::string MakeFolder(const std::string& relative) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Names in a folder, "." and ".." left out.
std::vector<std::string> ListFolder(const std::string& path);
int CountOpenDescriptors();
// `n` bytes of every value, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed);

// A listing page with the elements that fit it to a phone taken out: right after "<html>", in
// any order, the viewport element exactly as phones need it, a title of `title` and one style
// element, and no other style on the page. Adds a test failure for each that is missing.
std::string WithoutHeadElements(const std::string& page, const std::string& title);

// Blocking client side. A `receive_buffer` other than 0 is set before connecting, so that
// the window is that small from the start (a slow reader's).
int ConnectTo(int port, int receive_buffer = 0);
// The same from the loopback address `source` (any of 127.0.0.0/8): a client of its own to
// the limits per address.
int ConnectFrom(const std::string& source, int port, int receive_buffer = 0);
// Connects to `address` (an IPv4 or IPv6 literal) on `port`; -1 with errno set when it
// cannot (ECONNREFUSED: nothing listens there).
int ConnectToAddress(const std::string& address, int port);
// The `i`-th of several loopback addresses, 127.0.(i / 250).(i % 250 + 2) (127.0.0.1 is the
// tests' own).
std::string LoopbackAddress(int i);
bool SendAll(int fd, std::string_view data);
// recv that goes on when a signal interrupts it: a receive with a timeout (SO_RCVTIMEO) is
// never restarted after a handler, and a test process under the sanitizers catches signals
// (one cut a slow reader's download short, seen as 0 bytes received).
ssize_t Receive(int fd, void* buffer, size_t length, int flags = 0);
std::string ReadToEnd(int fd);
// Reads one answer off a connection that may go on after it: its head, then as many body
// bytes as its Content-length says (none after the head of a HEAD's answer, `head_only`), or
// without one everything up to the end of the stream. `rest` carries what was read beyond it
// (the next answers) from one call to the next. What came before the end when the stream
// ended before the whole answer.
std::string ReadAnswer(int fd, std::string& rest, bool head_only = false);
// Closes `fd` with a reset instead of a FIN (SO_LINGER 0), as a client that aborts does.
void CloseWithReset(int fd);

struct Response {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string raw;
  std::string Header(std::string_view name) const;  // first value, exact name; "" if none
  bool HasHeader(std::string_view name) const;
};
Response ParseResponse(const std::string& raw);
// `answer` without its Date line, which changes with every second. Inline: the fuzz targets
// and the micro benchmark use it without the rest of this support.
inline std::string WithoutDate(std::string answer) {
  const size_t date = answer.find("\r\nDate: ");
  if (date != std::string::npos) answer.erase(date, answer.find("\r\n", date + 2) - date);
  return answer;
}

// What `name` resolves to, as numeric addresses ("127.0.0.1", "::1"), each once, IPv4 first;
// empty when it resolves to nothing.
std::vector<std::string> AddressesOf(const std::string& name);

// The body a browser posts from the upload form, with `boundary`: a part per file (name,
// content) chosen in its field, the submit button's field, then the closing delimiter line.
std::string BrowserBody(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& files);

// The upload result page: the heading for a form stored whole (or not), then a line per
// text of `lines` ("Stored as a.txt", "Not stored: uploads are off"), then the way back.
std::string UploadPage(bool stored, const std::vector<std::string>& lines);

// A name for the case `index` of a parameterized suite, after the text it is about: letters
// and digits kept, any other run of bytes one "_" (names allow no more), cut at 60.
std::string CaseName(size_t index, std::string_view text);

// A port no one listens on or is bound to now, outside the range the kernel picks our own
// clients' ports from.
int FreePort();
// User plus system time of a process, in clock ticks.
long CpuTicks(pid_t pid);
// Descriptors a process holds open.
int OpenDescriptorsOf(pid_t pid);
// What each of them is, a line per descriptor ("5 -> socket:[123]"), for a failure's message.
std::string DescriptorsOf(pid_t pid);
// Files that a process (0: this one) holds open inside `folder`, named or not: the uploads
// it is writing there.
int FilesOpenIn(const std::string& folder, pid_t pid = 0);
// Raises this process's soft descriptor limit to its hard limit; whether it allows `needed`.
bool RaiseDescriptorLimit(rlim_t needed);
// Resident memory of this process, in KiB.
long ResidentKiB();
// "ASAN_OPTIONS=" with ours and `added` (":name=value..."), for a host in the sanitizer build.
std::string SanitizerOptions(const std::string& added);
// Polls `done` every few milliseconds until it holds or `timeout_ms` passes; false on timeout.
bool WaitFor(const std::function<bool()>& done, int timeout_ms);

// The built wyr_host in a process of its own, serving `folder` on a free port, with its
// limits lowered as asked and no descriptor of ours but the outputs it is given; stopped
// with SIGTERM and waited for however the test ends.
class HostProcess {
 public:
  struct Options {
    std::string folder{};
    std::string upload_dir{};       // --upload-dir, when not empty
    rlim_t max_descriptors = 0;     // RLIMIT_NOFILE, when not 0
    rlim_t max_file_size = 0;       // RLIMIT_FSIZE, when not 0
    std::vector<std::string> environment{};  // NAME=value entries added to ours
    // Further options, before the folder. "{port}" in them stands for the port, which is then
    // given only there (as "-p{port}", "--port={port}", ...).
    std::vector<std::string> arguments{};
    std::vector<std::string> run_through{};  // a command that runs the host (setpriv ...)
    int output = -1;  // its standard output; /dev/null when -1
    int errors = -1;  // its standard error; ours when -1
    std::vector<int> closed{};  // of 0, 1 and 2, those it starts with closed
  };
  explicit HostProcess(const Options& options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Whether the host accepts connections within `timeout_ms`; it then holds no connection,
  // only its `listening` listening sockets.
  bool WaitUntilListening(int timeout_ms = 10000, int listening = 1);
  // Sends `signal` and waits for the process; its wait status, or -1 when it was gone or did
  // not end within 20 s (it is killed then).
  int Stop(int signal);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The server of this process, started with wyr_start_server on a free port.
class TestServer {
 public:
  explicit TestServer(const std::string& shared_folder);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  void EnableUpload(const std::string& folder, int enable = 1);
  // Pumps the loop until `done` returns true or `timeout_ms` passes; false on timeout.
  bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 20000);
  // Runs `client` on another thread while pumping here until it has finished.
  void RunClient(const std::function<void()>& client, int timeout_ms = 60000);
  // Connects, sends `request` and reads until the server closes.
  std::string Exchange(std::string_view request);
  Response Get(std::string_view request) { return ParseResponse(Exchange(request)); }

 private:
  int port_ = 0;
};

}  // namespace wyrtest
