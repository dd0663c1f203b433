// wyr_host: shares one folder over HTTP (or HTTPS) from the command line. It loads the server
// module, gives it the certificate and key (or has it make a certificate for this machine),
// starts it on the port and folder given (on the addresses given, asking for the passwords of
// a file when told to), switches uploads on when asked, prints where it can be reached (as a
// QR code too when asked), removes what uploads cut off in an earlier run left in the upload
// folder, prints an access log through the platform's debug output, and pumps the thread's
// message loop until SIGINT, SIGTERM or SIGHUP. With --hash-password it only prints a line
// for a password file.
#include <fcntl.h>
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
#include <wyr/wyr_access.h>
#include <wyr/wyr_api.h>
#include <wyr/wyr_limits.h>
#include <wyr/wyr_tls.h>

#include "host/access_log.h"
#include "host/addresses.h"
#include "host/options.h"
#include "host/password_prompt.h"
#include "host/qr_code.h"
#include "host/stale_uploads.h"

namespace {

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

// Why the server did not start, in the words of its user, what to do about it, and the
// module's own name for it last. `bound` tells whether --bind named the addresses.
std::string StartFailure(WYR_ERR e, int port, bool bound) {
  const std::string on_port = "port " + std::to_string(port);
  std::string text;
  switch (e) {
    case WYR_ERR_PORT_IN_USE:
      text = bound ? "another program already listens on " + on_port +
                         " at one of the addresses of --bind; choose another port with -p"
                   : "another program already listens on " + on_port + "; choose another port with -p";
      break;
    case WYR_ERR_LISTEN:
      if (port < 1024 && geteuid() != 0) {
        text = "cannot listen on " + on_port + ": ports below 1024 need root; choose one from 1024 up with -p";
      } else if (bound) {
        text = "cannot listen on " + on_port + " at the addresses of --bind; give addresses of this machine";
      } else {
        text = "cannot listen on " + on_port + "; choose another port with -p";
      }
      break;
    case WYR_ERR_SOCKET_INIT:
      text = "the system gave the server no event loop (too many open files, or no memory); "
             "close other programs and try again";
      break;
    case WYR_ERR_NO_MEMORY: text = "out of memory; close other programs and try again"; break;
    default: text = "the server could not be started"; break;
  }
  return text + " (" + ErrName(e) + ")";
}

// What stands in the way of a folder we were given, in plain words.
std::string FolderProblem(int error) {
  switch (error) {
    case ENOENT: return "there is no such folder";
    case ENOTDIR: return "that is not a folder";
    case EACCES: return "permission denied";
    case EROFS: return "the file system is read-only";
    default: return strerror(error);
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
  fprintf(stderr, "wyr_host: %s\n%s", message.c_str(), wyrhost::UsageHint().c_str());
  return 2;
}

// A descriptor 0, 1 or 2 closed at start would be the next one opened (the loop's epoll, a
// socket, a file being sent), and what we print would land in it.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Opened in order, each takes the lowest free number: fd itself.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

// The whole of a small file (a certificate or a key) into `text`; "" or why it cannot be read.
std::string ReadSmallFile(const std::string& path, std::string& text) {
  constexpr size_t kLimit = 1 << 20;  // far more than any certificate chain
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "there is no such file" : FolderProblem(errno);
  char chunk[16384];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return error == EISDIR ? "that is a folder" : strerror(error);
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kLimit) {
      close(fd);
      return "it is larger than 1 MiB, which no certificate or key is";
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  explicit_bzero(chunk, sizeof chunk);
  close(fd);
  return "";
}

// Why the module refused the TLS settings, in the words of its user.
std::string TlsFailure(WYR_TLS result, const wyrhost::HostOptions& options) {
  switch (result) {
    case WYR_TLS_OK: break;
    case WYR_TLS_NOT_BUILT_IN:
      return "HTTPS is not built in: this wyr_host was built without OpenSSL; install libssl-dev and build again, or "
             "start without --tls-cert, --tls-key and --tls-self-signed";
    case WYR_TLS_BAD_CERTIFICATE:
      return options.tls_cert + " holds no certificate in PEM form (\"-----BEGIN CERTIFICATE-----\"); give the "
                                "certificate with --tls-cert";
    case WYR_TLS_BAD_KEY:
      return options.tls_key + " holds no private key in PEM form (\"-----BEGIN PRIVATE KEY-----\"); give the "
                               "certificate's key with --tls-key";
    case WYR_TLS_KEY_ENCRYPTED:
      return "the key in " + options.tls_key + " is encrypted with a passphrase; decrypt it (openssl pkey -in " +
             options.tls_key + " -out plain.key) and give that with --tls-key";
    case WYR_TLS_KEY_MISMATCH:
      return "the key in " + options.tls_key + " is not the key of the certificate in " + options.tls_cert +
             "; give the certificate and the key that belong together";
    case WYR_TLS_BAD_NAME:
      return "cannot make a certificate for this machine's names; give one with --tls-cert and --tls-key";
    case WYR_TLS_FAILED: break;
  }
  return "the TLS library failed (out of memory, or no randomness); try again";
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why the password file cannot be used, and what to do about it.
std::string AuthFailure(WYR_AUTH_RESULT result, const std::string& file, int32_t detail) {
  switch (result) {
    case WYR_AUTH_NOT_BUILT_IN:
      return "--auth is not built in: this wyr_host was built without libcrypt; install libcrypt-dev and build "
             "again, or start without --auth";
    case WYR_AUTH_CANNOT_READ:
      return "cannot read the password file " + file + ": " +
             (detail == ENOENT ? std::string("there is no such file") : FolderProblem(detail)) +
             "; check the name, or make it with wyr_host --hash-password USER > " + file;
    case WYR_AUTH_BAD_LINE:
      return file + " line " + std::to_string(detail) +
             " is not user:hash, user:hash:read or user:hash:upload with a hash from wyr_host --hash-password; "
             "mend it or remove it";
    case WYR_AUTH_NO_USERS: return file + " names no user; add one with wyr_host --hash-password USER >> " + file;
    default: break;
  }
  return "cannot use " + file + " as a password file";
}

// The line of a password file for `user`, from a password read as ReadPassword reads it.
int HashPassword(const std::string& user) {
  std::string password;
  switch (wyrhost::ReadPassword(STDIN_FILENO, STDERR_FILENO, user, password)) {
    case wyrhost::PasswordRead::kRead: break;
    case wyrhost::PasswordRead::kEmpty: return Fail("no password given; nothing was printed");
    case wyrhost::PasswordRead::kTooLong:
      return Fail("a password longer than " + std::to_string(wyrhost::kLongestPassword) + " bytes; choose a shorter one");
    case wyrhost::PasswordRead::kMismatch: return Fail("the two passwords differ; nothing was printed, try again");
    case wyrhost::PasswordRead::kFailed: return Fail(std::string("cannot read the password: ") + strerror(errno));
  }
  char hash[512];
  const WYR_AUTH_RESULT result = wyr_hash_password(password.c_str(), hash, sizeof hash);
  explicit_bzero(password.data(), password.size());
  if (result == WYR_AUTH_NOT_BUILT_IN) {
    return Fail("--hash-password is not built in: this wyr_host was built without libcrypt; install libcrypt-dev "
                "and build again");
  }
  if (result != WYR_AUTH_OK) return Fail("the system's crypt library made no hash of that password");
  printf("%s:%s\n", user.c_str(), hash);
  return fflush(stdout) == 0 ? 0 : Fail(std::string("cannot write the line: ") + strerror(errno));
}

// Basic credentials are only base64: over plain HTTP anyone on the way reads them; over
// HTTPS they travel encrypted like the rest.
void WarnIfPasswordsTravelReadable(const wyrhost::HostOptions& options, const std::vector<std::string>& bound) {
  const bool tls = !options.tls_cert.empty() || options.tls_self_signed;
  if (options.auth_file.empty() || tls || wyrhost::OnlyLoopback(bound)) return;
  fprintf(stderr,
          "wyr_host: warning: passwords cross the network readable: over plain HTTP anyone on the way between a "
          "browser and this machine can read them, and every file sent; use --auth only on a network you trust\n");
}


// A password file the server would serve hands every user's hash to whoever may read (a
// hash can be guessed at offline): say so at start. Hidden entries (a name, or a folder
// above, starting with ".") are never served.
void WarnIfPasswordFileIsShared(const std::string& auth_file, const std::string& folder) {
  char resolved[PATH_MAX];
  if (realpath(auth_file.c_str(), resolved) == nullptr) return;
  const std::string path = resolved;
  const std::string top = folder == "/" ? folder : folder + "/";
  if (path.compare(0, top.size(), top) != 0) return;
  for (size_t at = top.size() - 1; at != std::string::npos; at = path.find('/', at + 1)) {
    if (at + 1 < path.size() && path[at + 1] == '.') return;
  }
  fprintf(stderr,
          "wyr_host: warning: the password file %s lies in the shared folder, so it can be downloaded with every "
          "user's hash; move it out, or give it a name that starts with \".\"\n",
          auth_file.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  wyrhost::HostOptions options;
  if (const std::string error = wyrhost::ParseCommandLine(argc, argv, options); !error.empty()) return BadArgument(error);
  if (options.help) {
    fputs(wyrhost::HelpText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    printf("wyr_host %s\n", WYR_VERSION);
    return 0;
  }
  if (!options.hash_password_user.empty()) return HashPassword(options.hash_password_user);
  if (options.auth_uploads_only && options.auth_file.empty()) return BadArgument("--auth-uploads-only needs --auth FILE");
  if (options.qr && !wyrhost::QrCodeBuiltIn()) {
    return Fail("--qr is not built in: this wyr_host was built without libqrencode; install libqrencode-dev and "
                "build again, or start without --qr");
  }

  const bool tls_files = !options.tls_cert.empty() || !options.tls_key.empty();
  if (tls_files && options.tls_self_signed) {
    return BadArgument("--tls-self-signed makes a certificate of its own: give it, or --tls-cert and --tls-key, not both");
  }
  if (tls_files && options.tls_cert.empty()) return BadArgument("--tls-key needs --tls-cert, the certificate it is the key of");
  if (tls_files && options.tls_key.empty()) return BadArgument("--tls-cert needs --tls-key, the certificate's private key");
  const bool tls = tls_files || options.tls_self_signed;

  const int port = options.port;
  std::string folder;
  if (!AbsoluteFolder(options.folder, folder)) {
    return Fail("cannot share " + options.folder + ": " + FolderProblem(errno) + "; check the name, or share another folder");
  }
  wyr_server_params params{};
  if (folder.size() >= sizeof params.shared_folder) {
    return Fail("cannot share " + folder + ": its path is longer than " + std::to_string(sizeof params.shared_folder - 1) +
                " bytes; share a folder with a shorter path");
  }
  std::string upload_folder;
  if (!options.upload_dir.empty()) {
    const std::string& upload_arg = options.upload_dir;
    std::string wanted = upload_arg[0] == '/' ? upload_arg : folder + "/" + upload_arg;
    if (mkdir(wanted.c_str(), 0755) != 0 && errno != EEXIST) {
      const std::string why = errno == ENOENT ? "the folder it would be in does not exist" : FolderProblem(errno);
      return Fail("cannot make the upload folder " + wanted + ": " + why + "; choose another with -u");
    }
    if (!AbsoluteFolder(wanted, upload_folder)) {
      return Fail("cannot upload into " + wanted + ": " + FolderProblem(errno) + "; choose another folder with -u");
    }
    wyr_ful_params probe{};
    if (upload_folder.size() >= sizeof probe.upload_folder) {
      return Fail("cannot upload into " + upload_folder + ": its path is longer than " +
                  std::to_string(sizeof probe.upload_folder - 1) + " bytes; choose a shorter one with -u");
    }
  }

  RaiseDescriptorLimit();
  g_loop = &platform::MessageLoop::Current();

  // Set up before the server starts, so that its first exchange already finds them.
  wyrhost::LineWriter out(STDOUT_FILENO);
  wyrhost::LineWriter errors(STDERR_FILENO);
  wyrhost::AccessLog log(out, errors);
  platform::InstallDebugOutput(&log, options.quiet ? platform::kReportUploads
                                                   : platform::kReportExchanges | platform::kReportUploads);

  if (options.time_limit_s != 0) {
    for (WYR_LIMIT limit : {WYR_LIMIT_HEAD_MS, WYR_LIMIT_BODY_MS, WYR_LIMIT_SEND_MS}) {
      wyr_set_limit(limit, int64_t{1000} * options.time_limit_s);
    }
    // A limit below the server's own wait for a kept connection's next request (5 s)
    // shortens that wait too.
    if (options.time_limit_s < 5) wyr_set_limit(WYR_LIMIT_IDLE_MS, int64_t{1000} * options.time_limit_s);
  }
  if (options.per_address != 0) wyr_set_limit(WYR_LIMIT_ANSWERS_PER_ADDRESS, options.per_address);

  if (!options.bind.empty()) {
    std::vector<const char*> texts;
    for (const std::string& address : options.bind) texts.push_back(address.c_str());
    int32_t failed = 0;
    if (!wyr_set_listen_addresses(texts.data(), static_cast<int32_t>(texts.size()), &failed)) {
      platform::InstallDebugOutput(nullptr, 0);
      const std::string& address = options.bind[static_cast<size_t>(failed)];
      std::string problem = wyrhost::AddressProblem(address);
      if (problem.empty()) problem = "it stands for no IPv4 or IPv6 address";
      return Fail("cannot listen on " + address + ": " + problem + "; give an address of this machine or a name of one");
    }
  }
  if (!options.auth_file.empty()) {
    int32_t detail = 0;
    const WYR_AUTH_MODE mode = options.auth_uploads_only ? WYR_AUTH_UPLOADS : WYR_AUTH_EVERYTHING;
    const WYR_AUTH_RESULT auth = wyr_set_auth(mode, options.auth_file.c_str(), "wyr", &detail);
    if (auth != WYR_AUTH_OK) {
      platform::InstallDebugOutput(nullptr, 0);
      return Fail(AuthFailure(auth, options.auth_file, detail));
    }
  }

  wyr_tls_certificate certificate{};
  const std::vector<std::string> machine =
      tls ? wyrhost::AddressesInOrder(wyrhost::SystemInterfaceAddresses(), wyrhost::SystemHasIPv6(),
                                      wyrhost::SystemHostName())
          : std::vector<std::string>{};
  if (tls) {
    wyr_tls_params tls_params{};
    std::string certificate_pem;
    std::string key_pem;
    std::vector<const char*> names;
    if (tls_files) {
      if (const std::string problem = ReadSmallFile(options.tls_cert, certificate_pem); !problem.empty()) {
        return Fail("cannot read the certificate " + options.tls_cert + ": " + problem + "; check the name given to --tls-cert");
      }
      if (const std::string problem = ReadSmallFile(options.tls_key, key_pem); !problem.empty()) {
        explicit_bzero(key_pem.data(), key_pem.size());
        return Fail("cannot read the key " + options.tls_key + ": " + problem + "; check the name given to --tls-key");
      }
      tls_params.certificate_pem = certificate_pem.c_str();
      tls_params.private_key_pem = key_pem.c_str();
    } else {
      // Every name and address this machine is reached by, loopback included, and those it
      // is told to listen on (a name of the machine's that it does not know of itself).
      for (const std::string& address : machine) names.push_back(address.c_str());
      for (const std::string& address : options.bind) {
        // Only what a certificate can name: a host name or an address.
        if (address.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
            std::string::npos) {
          names.push_back(address.c_str());
        }
      }
      names.push_back("localhost");
      names.push_back("127.0.0.1");
      if (wyrhost::SystemHasIPv6()) names.push_back("::1");
      tls_params.self_signed_names = names.data();
      tls_params.self_signed_count = static_cast<int32_t>(names.size());
    }
    const WYR_TLS set = wyr_set_tls(&tls_params, &certificate);
    // The module has what it needs of the key; no copy of it stays here.
    explicit_bzero(key_pem.data(), key_pem.size());
    if (set != WYR_TLS_OK) {
      platform::InstallDebugOutput(nullptr, 0);
      return Fail(TlsFailure(set, options));
    }
  }

  params.port = port;
  memcpy(params.shared_folder, folder.c_str(), folder.size() + 1);
  WYR_ERR result = wyr_start_server(&params);
  if (result != WYR_OK) {
    platform::InstallDebugOutput(nullptr, 0);
    return Fail(StartFailure(result, port, !options.bind.empty()));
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

  // The first address is the one most devices can use: a phone on the same network gets it
  // from the QR code.
  // With --bind, where the server is bound, loopback included.
  std::vector<std::string> bound;
  char bound_text[256];
  for (int32_t i = 0; !options.bind.empty() && wyr_get_listen_address(i, bound_text, sizeof bound_text); ++i) {
    bound.emplace_back(bound_text);
  }
  const std::vector<std::string> addresses =
      options.bind.empty() ? wyrhost::AddressesInOrder(wyrhost::SystemInterfaceAddresses(), wyrhost::SystemHasIPv6(),
                                                       wyrhost::SystemHostName())
                           : wyrhost::BoundAddressesInOrder(bound, wyrhost::SystemInterfaceAddresses(),
                                                            wyrhost::SystemHostName());
  const std::string scheme = tls ? "https://" : "http://";
  const auto url = [&](const std::string& address) { return scheme + address + ":" + std::to_string(port) + "/"; };
  printf("Serving %s at %s\n", folder.c_str(), url(addresses.front()).c_str());
  for (size_t i = 1; i < addresses.size(); ++i) printf("  also at %s\n", url(addresses[i]).c_str());
  if (options.tls_self_signed) {
    printf("  HTTPS with a certificate made for this run and signed by itself: browsers warn about it;\n"
           "  go on only where they show this SHA-256 fingerprint:\n    %s\n",
           certificate.sha256_fingerprint);
  } else if (tls) {
    printf("  HTTPS with the certificate in %s (SHA-256 fingerprint %s)\n", options.tls_cert.c_str(),
           certificate.sha256_fingerprint);
  }
  if (!upload_folder.empty()) {
    printf("  uploads are written to %s\n", upload_folder.c_str());
    // No upload of this run has begun: the loop has not run yet.
    if (const int stale = wyrhost::RemoveStaleUploadFiles(upload_folder); stale > 0) {
      printf("  removed %s left there by uploads cut off in an earlier run\n",
             Count(static_cast<uint64_t>(stale), "temporary file", "temporary files").c_str());
    }
    fflush(stdout);
    const std::string problem = UploadFolderProblem(upload_folder);
    if (!problem.empty()) {
      fprintf(stderr, "wyr_host: warning: uploads into %s will fail: %s\n", upload_folder.c_str(), problem.c_str());
    }
  }
  if (!options.auth_file.empty()) {
    printf("  %s need the password of a user of %s\n", options.auth_uploads_only ? "uploads" : "all requests",
           options.auth_file.c_str());
    fflush(stdout);
    WarnIfPasswordsTravelReadable(options, bound);
    WarnIfPasswordFileIsShared(options.auth_file, folder);
  }
  if (options.qr) fputs(wyrhost::QrCodeText(url(addresses.front()), isatty(STDOUT_FILENO) == 1).c_str(), stdout);
  printf("Press Ctrl-C to stop.\n");
  fflush(stdout);

  g_loop->Run();
  // Lines of the last round, which ended on the signal, before the stop line.
  log.Flush();
  wyr_stop_server();
  std::string stopped = std::string("Server stopped (") + SignalName(g_signal) + ")";
  if (const int cut = g_loop->OpenConnections(); cut > 0) stopped += ", " + Count(cut, "connection", "connections") + " cut off";
  if (const uint64_t over = wyr_get_count(WYR_COUNT_OVER_ADDRESS_LIMIT); over > 0) {
    stopped += ", " + Count(over, "connection", "connections") + " closed over the limit per address";
  }
  if (const uint64_t lost = out.dropped() + errors.dropped(); lost > 0) {
    stopped += ", " + Count(lost, "log line", "log lines") + " dropped while the output was full";
  }
  errors.Write(stopped + "\n");
  platform::InstallDebugOutput(nullptr, 0);
  return 0;
}
