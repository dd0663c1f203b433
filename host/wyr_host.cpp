// wyr_host: shares one folder over HTTP from the command line. It loads the server module,
// starts it on the port and folder given, switches uploads on when asked, prints an access
// log through the platform's debug output, and pumps the thread's message loop until SIGINT,
// SIGTERM or SIGHUP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wyr/debug_output.h>
#include <wyr/message_loop.h>
#include <wyr/wyr_api.h>

#include "host/access_log.h"

namespace {

constexpr const char* kUsage =
    "Usage: wyr_host [--port N] [--upload-dir DIR] [--quiet] [FOLDER]\n"
    "\n"
    "Shares FOLDER (default: the current folder) over HTTP on port N (default 8080), on\n"
    "every IPv4 and IPv6 address of this machine. Browsers see a listing page for every\n"
    "folder and can download every file; entries whose names start with \".\" are neither\n"
    "listed nor served.\n"
    "\n"
    "  --port N          TCP port to listen on (1-65535, default 8080)\n"
    "  --upload-dir DIR  switch uploads on: the root page offers an upload form and files\n"
    "                    sent through it are written into DIR, replacing files of the same\n"
    "                    name. A relative DIR is taken inside FOLDER; it is created when\n"
    "                    missing. Without this option nothing can be uploaded.\n"
    "  --quiet           no access log on standard output\n"
    "  --version         show the version\n"
    "  --help            show this text\n"
    "\n"
    "Each request is logged on standard output in the Common Log Format; what became of an\n"
    "upload, warnings and errors go to standard error. Anyone who can reach the port can\n"
    "read everything in FOLDER, and with --upload-dir write into DIR: there is no password\n"
    "and no encryption. Stop with Ctrl-C (SIGINT), SIGTERM or SIGHUP.\n";

platform::MessageLoop* g_loop = nullptr;
volatile sig_atomic_t g_signal = 0;

void OnSignal(int signal_number) {
  g_signal = signal_number;
  if (g_loop != nullptr) g_loop->Quit();
}

const char* ErrName(WYR_ERR e) {
  switch (e) {
    case WYR_OK: return "WYR_OK";
    case WYR_ERR_SOCKET_INIT: return "WYR_ERR_SOCKET_INIT";
    case WYR_ERR_RUNNING: return "WYR_ERR_RUNNING";
    case WYR_ERR_NULL_PARAMS: return "WYR_ERR_NULL_PARAMS";
    case WYR_ERR_PORT_IN_USE: return "WYR_ERR_PORT_IN_USE";
    case WYR_ERR_LISTEN: return "WYR_ERR_LISTEN";
    case WYR_ERR_NO_SERVER: return "WYR_ERR_NO_SERVER";
    case WYR_ERR_NO_MEMORY: return "WYR_ERR_NO_MEMORY";
  }
  return "unknown result";
}

const char* ErrExplanation(WYR_ERR e, int port) {
  static char text[160];
  switch (e) {
    case WYR_ERR_PORT_IN_USE:
      snprintf(text, sizeof text, "another program already listens on port %d; choose another with --port", port);
      return text;
    case WYR_ERR_LISTEN:
      snprintf(text, sizeof text, "could not listen on port %d (ports below 1024 need privileges)", port);
      return text;
    case WYR_ERR_SOCKET_INIT: return "the socket layer could not be started";
    case WYR_ERR_NO_MEMORY: return "out of memory";
    default: return "the server could not be started";
  }
}

// Absolute, without "." or ".." and without a trailing "/": the server compares the shared
// folder with resolved paths byte for byte.
bool AbsoluteFolder(const std::string& path, std::string& out) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return false;
  struct stat st{};
  if (stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  out = buffer;
  return true;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Addresses other machines may reach us at, IPv4 first; IPv6 ones bracketed for URLs.
// Loopback and link-local addresses are left out: the one is ours alone, the other needs a
// zone that a URL cannot carry for browsers. IPv6 ones only where an IPv6 socket can be made,
// as the server listens on IPv4 alone otherwise.
std::vector<std::string> NetworkAddresses() {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ipv6 = probe >= 0;
  if (ipv6) close(probe);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return v4;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) v4.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6 && ipv6) {
      const in6_addr& in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&in6) || IN6_IS_ADDR_LINKLOCAL(&in6) || IN6_IS_ADDR_V4MAPPED(&in6) ||
          IN6_IS_ADDR_MULTICAST(&in6) || IN6_IS_ADDR_UNSPECIFIED(&in6)) {
        continue;
      }
      if (inet_ntop(AF_INET6, &in6, text, sizeof text) != nullptr) v6.push_back("[" + std::string(text) + "]");
    }
  }
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// Why an upload into `folder` would fail now, or "" when it would not: the check makes the
// kind of file an upload makes there (one without a name, or where the file system has none,
// a hidden one that it removes at once), so it also holds for root, whom permission bits do
// not stop, and on read-only or full file systems.
std::string UploadFolderProblem(const std::string& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    const std::string probe = folder + "/.wyr-host-probe-" + std::to_string(getpid());
    fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) unlink(probe.c_str());
  }
  if (fd < 0) return strerror(errno);
  close(fd);
  return "";
}

int Fail(const std::string& message) {
  fprintf(stderr, "wyr_host: %s\n", message.c_str());
  return 1;
}

// A command line we cannot follow: what is wrong with which argument, then how to call us.
int BadArgument(const std::string& message) {
  fprintf(stderr, "wyr_host: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8080;
  std::string folder_arg = ".";
  std::string upload_arg;
  bool folder_given = false;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      printf("wyr_host %s\n", WYR_VERSION);
      return 0;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--port") {
      if (!has_value) return BadArgument("--port needs a number from 1 to 65535");
      char* end = nullptr;
      errno = 0;
      long value = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || errno != 0 || value < 1 || value > 65535) {
        return BadArgument(std::string("--port ") + argv[i] + ": not a number from 1 to 65535");
      }
      port = static_cast<int>(value);
    } else if (arg == "--upload-dir") {
      if (!has_value || argv[i + 1][0] == '\0') return BadArgument("--upload-dir needs a folder");
      upload_arg = argv[++i];
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return BadArgument(arg + ": unknown option");
    } else if (!folder_given) {
      folder_arg = arg;
      folder_given = true;
    } else {
      return BadArgument(arg + ": one folder only (" + folder_arg + " is shared already)");
    }
  }

  std::string folder;
  if (!AbsoluteFolder(folder_arg, folder)) return Fail("cannot share " + folder_arg + ": " + strerror(errno));
  wyr_server_params params{};
  if (folder.size() >= sizeof params.shared_folder) {
    return Fail("the folder's path is longer than " + std::to_string(sizeof params.shared_folder - 1) + " bytes");
  }
  std::string upload_folder;
  if (!upload_arg.empty()) {
    std::string wanted = upload_arg[0] == '/' ? upload_arg : folder + "/" + upload_arg;
    if (mkdir(wanted.c_str(), 0755) != 0 && errno != EEXIST) return Fail("cannot make " + wanted + ": " + strerror(errno));
    if (!AbsoluteFolder(wanted, upload_folder)) return Fail("cannot upload into " + wanted + ": " + strerror(errno));
    wyr_ful_params probe{};
    if (upload_folder.size() >= sizeof probe.upload_folder) return Fail("the upload folder's path is too long");
  }

  RaiseDescriptorLimit();
  g_loop = &platform::MessageLoop::Current();

  // Set up before the server starts, so that its first exchange already finds them.
  wyrhost::LineWriter out(STDOUT_FILENO);
  wyrhost::LineWriter errors(STDERR_FILENO);
  wyrhost::AccessLog log(out, errors);
  platform::InstallDebugOutput(&log, quiet ? platform::kReportUploads
                                           : platform::kReportExchanges | platform::kReportUploads);

  params.port = port;
  memcpy(params.shared_folder, folder.c_str(), folder.size() + 1);
  WYR_ERR result = wyr_start_server(&params);
  if (result != WYR_OK) {
    platform::InstallDebugOutput(nullptr, 0);
    fprintf(stderr, "wyr_host: %s: %s\n", ErrName(result), ErrExplanation(result, port));
    return 1;
  }
  if (!upload_folder.empty()) {
    wyr_ful_params upload{};
    memcpy(upload.upload_folder, upload_folder.c_str(), upload_folder.size() + 1);
    wyr_enable_file_upload(&upload, 1);
  }

  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or a dropped ssh session ends the host as Ctrl-C does, so an upload in
  // progress leaves nothing behind; under nohup the signal stays ignored.
  struct sigaction hang_up{};
  if (sigaction(SIGHUP, nullptr, &hang_up) == 0 && hang_up.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A write past a file size limit (ulimit -f) then fails with EFBIG and only that upload
  // fails; by default the signal would end the host.
  signal(SIGXFSZ, SIG_IGN);

  char host[256] = "localhost";
  gethostname(host, sizeof host);
  host[sizeof host - 1] = '\0';
  printf("Serving %s at http://%s:%d/\n", folder.c_str(), host, port);
  fflush(stdout);
  for (const std::string& address : NetworkAddresses()) printf("  also at http://%s:%d/\n", address.c_str(), port);
  if (!upload_folder.empty()) printf("  uploads are written to %s\n", upload_folder.c_str());
  fflush(stdout);
  if (!upload_folder.empty()) {
    const std::string problem = UploadFolderProblem(upload_folder);
    if (!problem.empty()) {
      fprintf(stderr, "wyr_host: warning: uploads into %s will fail: %s\n", upload_folder.c_str(), problem.c_str());
    }
  }

  g_loop->Run();
  // Lines of the last round, which ended on the signal, before the stop line.
  log.Flush();
  wyr_stop_server();
  std::string stopped = std::string("Server stopped (") + SignalName(g_signal) + ")";
  if (const int cut = g_loop->OpenConnections(); cut > 0) stopped += ", " + Count(cut, "connection", "connections") + " cut off";
  if (const uint64_t lost = out.dropped() + errors.dropped(); lost > 0) {
    stopped += ", " + Count(lost, "log line", "log lines") + " dropped while the output was full";
  }
  errors.Write(stopped + "\n");
  platform::InstallDebugOutput(nullptr, 0);
  return 0;
}
