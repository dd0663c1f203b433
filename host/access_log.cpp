// wyr_host's log: lines formatted here from the server's reports, written without blocking.
#include "host/access_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/ascii.h"

namespace wyrhost {

namespace {

// A request line or a name may be up to 8 KiB and grows fourfold when escaped; cut to this
// many bytes before escaping, the line around it stays within PIPE_BUF.
constexpr size_t kMaxFieldText = 900;

// A file takes any write at once; lines go out in writes of up to this much while the loop
// is busy (a few milliseconds' worth at full load).
constexpr size_t kFileBatch = 16 * 1024;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Quotes and backslashes escaped, and every byte outside printable ASCII written as \xhh, so
// that a line stays one line that log tools can split, and nothing a client sent reaches a
// terminal as a control sequence.
struct PlainBytes {
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  }
  bool plain[256] = {};
};
constexpr PlainBytes kPlain;

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = text.size() > kMaxFieldText;
  if (cut) text = text.substr(0, kMaxFieldText);
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain characters, the usual request line whole, go in one append.
    size_t run = i;
    while (run < text.size() && kPlain.plain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[run]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    i = run + 1;
  }
  if (cut) out += "...";
}

// The length of the UTF-8 sequence of a printable character beyond ASCII at the start of
// `text`, or 0: invalid sequences, overlong forms, surrogates and the C1 controls (which some
// terminals obey) are not.
size_t PrintableUtf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = byte(0);
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (lead >= 0xF5) length = 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  if (length == 2 && lead == 0xC2 && byte(1) < 0xA0) return 0;          // C1 controls
  if (length == 3 && lead == 0xE0 && byte(1) < 0xA0) return 0;          // overlong
  if (length == 3 && lead == 0xED && byte(1) >= 0xA0) return 0;         // surrogates
  if (length == 4 && lead == 0xF0 && byte(1) < 0x90) return 0;          // overlong
  if (length == 4 && lead == 0xF4 && byte(1) >= 0x90) return 0;         // beyond U+10FFFF
  return length;
}

// For the lines a person reads (upload names and paths): as AppendEscaped, but the letters of
// a UTF-8 name stay as they are.
void AppendEscapedName(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    for (size_t n; run < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      if (kPlain.plain[c]) {
        ++run;
      } else if (c >= 0x80 && (n = PrintableUtf8Length(text.substr(run))) > 0) {
        run += n;
      } else {
        break;
      }
    }
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    AppendEscaped(out, text.substr(run, 1));
    i = run + 1;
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
  batch_limit_ = PIPE_BUF;
  // A file takes each write at once, and must be written through the description it was
  // opened with (a new one would start at offset 0, without O_APPEND).
  if (S_ISREG(st.st_mode)) {
    batch_limit_ = kFileBatch;
    return;
  }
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
  Flush();
  if (owned_) close(fd_);
}

void LineWriter::Add(std::string_view line) {
  if (fd_ < 0) return;
  if (line.size() > PIPE_BUF) {
    if (!pending_.empty()) Flush();
    pending_.append(line.substr(0, PIPE_BUF - 4));
    pending_ += "...\n";
    return;
  }
  if (pending_.size() + line.size() > batch_limit_) Flush();
  pending_.append(line);
}

void LineWriter::Flush() {
  if (pending_.empty()) return;
  std::string_view rest = pending_;
  pollfd room{fd_, POLLOUT, 0};
  if (!poll_first_ || (poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0)) {
    rest = WriteSome(rest);
    // A pipe with less room than the lines together may still take the first of them.
    while (owned_ && !rest.empty() && errno == EAGAIN) {
      const size_t line_end = rest.find('\n') + 1;
      if (line_end == rest.size() || !WriteSome(rest.substr(0, line_end)).empty()) break;
      rest.remove_prefix(line_end);
    }
  }
  // What is left is dropped; only a terminal takes part of a write, and a line it cut
  // counts as dropped too.
  dropped_ += static_cast<uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
  pending_.clear();
}

std::string_view LineWriter::WriteSome(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full (EAGAIN), read by nobody (EPIPE), or failing (ENOSPC)
    }
  }
  return bytes;
}

// A request line as AppendEscaped writes it, less the user and password that a target in
// absolute form may carry ("GET http://ann:secret@host/a.txt HTTP/1.1"; a password sent raw
// may hold spaces): no secret is logged.
static void AppendRequestLine(std::string& out, std::string_view request_line) {
  const size_t scheme = request_line.find(' ') + 1;  // 0 without a space: no target
  const size_t scheme_end = scheme > 0 ? request_line.find("://", scheme) : std::string_view::npos;
  const auto scheme_byte = [](char c) {
    return (ascii::Lower(c) >= 'a' && ascii::Lower(c) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  bool absolute = scheme_end != std::string_view::npos && scheme_end > scheme;
  for (size_t i = scheme; absolute && i < scheme_end; ++i) absolute = scheme_byte(request_line[i]);
  const size_t authority = scheme_end + 3;
  const size_t at = absolute ? request_line.substr(0, request_line.find_first_of("/?#", authority)).rfind('@')
                             : std::string_view::npos;
  if (at == std::string_view::npos || at < authority) {
    AppendEscaped(out, request_line);
    return;
  }
  std::string without(request_line.substr(0, authority));
  without.append(request_line.substr(at + 1));
  AppendEscaped(out, without);
}

void FormatAccessLine(const platform::ExchangeReport& report, std::string& line) {
  line.clear();
  line += report.client.empty() ? std::string_view("-") : report.client;
  line += " - - ";
  AppendTime(line, report.received_time);
  line += " \"";
  if (report.request_line.empty()) {
    line += '-';
  } else {
    AppendRequestLine(line, report.request_line);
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
}

std::string FormatUploadLine(const platform::UploadReport& report, int64_t now) {
  std::string line;
  AppendTime(line, now);
  line += " upload from ";
  line += report.client.empty() ? std::string_view("-") : report.client;
  if (report.failure.empty()) {
    line += " stored \"";
    AppendEscapedName(line, report.file_name);
    line += "\" as ";
    AppendEscapedName(line, report.stored_path);
    line += ", " + std::to_string(report.bytes) + " bytes\n";
    return line;
  }
  line += " failed: ";
  if (!report.file_name.empty()) {
    line += '"';
    AppendEscapedName(line, report.file_name);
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

void AccessLog::ReportExchange(const platform::ExchangeReport& report) {
  FormatAccessLine(report, line_);
  out_.Add(line_);
}

void AccessLog::ReportUpload(const platform::UploadReport& report) {
  errors_.Add(FormatUploadLine(report, static_cast<int64_t>(time(nullptr))));
}

void AccessLog::Flush() {
  out_.Flush();
  errors_.Flush();
}

}  // namespace wyrhost
