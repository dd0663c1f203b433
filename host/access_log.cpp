// wyr_host's log: lines formatted here from the server's reports, written without blocking.
#include "host/access_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace wyrhost {

namespace {

// A request line or a name may be up to 8 KiB and grows fourfold when escaped; cut that far,
// the line around it stays within PIPE_BUF.
constexpr size_t kMaxFieldText = 2048;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Quotes and backslashes escaped, and every byte outside printable ASCII written as \xhh, so
// that a line stays one line that log tools can split, and nothing a client sent reaches a
// terminal as a control sequence.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  for (unsigned char c : text) {
    if (out.size() - start >= kMaxFieldText) {
      out += "...";
      return;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// "[10/Oct/2025:13:55:36 +0200]", local time. The text of the last second asked for is kept:
// a busy log asks for the same second many times over.
void AppendTime(std::string& out, int64_t seconds) {
  static int64_t cached_second = INT64_MIN;
  static char cached[48] = "";
  if (seconds != cached_second) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return;
    long offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    snprintf(cached, sizeof cached, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", local.tm_mday,
             kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
             offset / 3600, offset % 3600 / 60);
    cached_second = seconds;
  }
  out += cached;
}

}  // namespace

LineWriter::LineWriter(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return;  // closed: the lines go nowhere
  fd_ = fd;
  // A file takes each write at once, and must be written through the description it was
  // opened with (a new one would start at offset 0, without O_APPEND).
  if (S_ISREG(st.st_mode)) return;
  // O_NONBLOCK on the descriptor we were given would change the description that the shell,
  // the terminal or the parent share with us; one of our own is opened through /proc.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat own_st{};
  if (own >= 0 && fstat(own, &own_st) == 0 && own_st.st_dev == st.st_dev && own_st.st_ino == st.st_ino) {
    fd_ = own;
    owned_ = true;
    return;
  }
  if (own >= 0) close(own);
  poll_first_ = true;  // a socket, or no /proc
}

LineWriter::~LineWriter() {
  if (owned_) close(fd_);
}

void LineWriter::Write(std::string_view line) {
  if (fd_ < 0) return;
  std::string shortened;
  if (line.size() > PIPE_BUF) {
    shortened.assign(line.substr(0, PIPE_BUF - 4));
    shortened += "...\n";
    line = shortened;
  }
  if (poll_first_) {
    pollfd room{fd_, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
      ++dropped_;
      return;
    }
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ++dropped_;  // full (EAGAIN), read by nobody (EPIPE), or failing (ENOSPC)
      return;
    }
  }
}

std::string FormatAccessLine(const platform::ExchangeReport& report) {
  std::string line;
  line.reserve(96 + report.request_line.size());
  line += report.client.empty() ? std::string_view("-") : report.client;
  line += " - - ";
  AppendTime(line, report.received_time);
  line += " \"";
  if (report.request_line.empty()) {
    line += '-';
  } else {
    AppendEscaped(line, report.request_line);
  }
  line += "\" ";
  const std::string_view code = report.status.substr(0, 3);
  line += code.size() == 3 ? code : std::string_view("-");
  line += ' ';
  if (report.body_bytes > 0) {
    line += std::to_string(report.body_bytes);
  } else {
    line += '-';
  }
  line += '\n';
  return line;
}

std::string FormatUploadLine(const platform::UploadReport& report, int64_t now) {
  std::string line;
  AppendTime(line, now);
  line += " upload from ";
  line += report.client.empty() ? std::string_view("-") : report.client;
  if (report.failure.empty()) {
    line += " stored \"";
    AppendEscaped(line, report.file_name);
    line += "\" as ";
    AppendEscaped(line, report.stored_path);
    line += ", " + std::to_string(report.bytes) + " bytes\n";
    return line;
  }
  line += " failed: ";
  if (!report.file_name.empty()) {
    line += '"';
    AppendEscaped(line, report.file_name);
    line += "\": ";
  }
  line += report.failure;
  if (report.error != 0) {
    line += ": ";
    line += strerror(report.error);
  }
  if (report.bytes > 0) line += ", after " + std::to_string(report.bytes) + " bytes";
  line += '\n';
  return line;
}

void AccessLog::ReportExchange(const platform::ExchangeReport& report) { out_.Write(FormatAccessLine(report)); }

void AccessLog::ReportUpload(const platform::UploadReport& report) {
  errors_.Write(FormatUploadLine(report, static_cast<int64_t>(time(nullptr))));
}

}  // namespace wyrhost
