// wyr_host: shares one folder over HTTP from the command line. It loads the server module,
// starts it on the port and folder given, switches uploads on when asked, and pumps the
// thread's message loop until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/wyr_api.h"
#include "platform/message_loop.h"

namespace {

constexpr const char* kUsage =
    "Usage: wyr_host [--port N] [--upload-dir DIR] [FOLDER]\n"
    "\n"
    "Shares FOLDER (default: the current folder) over HTTP on port N (default 8080), on\n"
    "every IPv4 address of this machine. Browsers see a listing page for every folder and\n"
    "can download every file; entries whose names start with \".\" are neither listed nor\n"
    "served.\n"
    "\n"
    "  --port N          TCP port to listen on (1-65535, default 8080)\n"
    "  --upload-dir DIR  switch uploads on: the root page offers an upload form and files\n"
    "                    sent through it are written into DIR, replacing files of the same\n"
    "                    name. A relative DIR is taken inside FOLDER; it is created when\n"
    "                    missing. Without this option nothing can be uploaded.\n"
    "  --help            show this text\n"
    "\n"
    "Anyone who can reach the port can read everything in FOLDER, and with --upload-dir\n"
    "write into DIR: there is no password and no encryption. Stop with Ctrl-C (SIGINT) or\n"
    "SIGTERM. Nothing is logged.\n";

platform::MessageLoop* g_loop = nullptr;

void OnSignal(int) {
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

std::vector<std::string> NetworkAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

int Fail(const std::string& message) {
  fprintf(stderr, "wyr_host: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8080;
  std::string folder_arg = ".";
  std::string upload_arg;
  bool folder_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long value = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || value < 1 || value > 65535) return Fail("--port takes a number from 1 to 65535");
      port = static_cast<int>(value);
    } else if (arg == "--upload-dir" && i + 1 < argc) {
      upload_arg = argv[++i];
      if (upload_arg.empty()) return Fail("--upload-dir needs a folder");
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      fputs(kUsage, stderr);
      return 2;
    } else if (!folder_given) {
      folder_arg = arg;
      folder_given = true;
    } else {
      fputs(kUsage, stderr);
      return 2;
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

  params.port = port;
  memcpy(params.shared_folder, folder.c_str(), folder.size() + 1);
  WYR_ERR result = wyr_start_server(&params);
  if (result != WYR_OK) {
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

  g_loop->Run();
  wyr_stop_server();
  return 0;
}
