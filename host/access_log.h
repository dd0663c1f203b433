// wyr_host's log: a sink of the platform's debug output that prints one line per finished
// exchange on standard output in the Common Log Format, and the outcome of each upload on
// standard error, each line as its exchange ends. Writing never blocks the message loop:
// a line that the output cannot take at once is dropped and counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/debug_output.h"

namespace wyrhost {

// Writes whole lines to one descriptor the host was given (standard output or error)
// without blocking. Files take every line at once and are written directly. Pipes, terminals
// and sockets are written through a description of their own, opened non-blocking, so the
// description the parent or the terminal shares is left as it is; where none can be opened,
// a line is written only when poll says there is room. Lines are kept to PIPE_BUF bytes, so a
// pipe takes each whole or not at all.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // `line` ends with a line feed.
  void Write(std::string_view line);
  // Lines that could not be written whole.
  uint64_t dropped() const { return dropped_; }

 private:
  int fd_ = -1;          // where lines go; -1 when the descriptor is closed
  bool owned_ = false;   // fd_ is our own non-blocking description
  bool poll_first_ = false;
  uint64_t dropped_ = 0;
};

// The Common Log Format line of one exchange, with its line feed:
//   192.0.2.7 - - [10/Oct/2025:13:55:36 +0200] "GET /a.txt HTTP/1.0" 200 2326
// The request line is escaped (", \ and bytes outside printable ASCII as \" \\ \xhh) and cut
// to a length that keeps the line within PIPE_BUF; a body of no bytes is "-".
std::string FormatAccessLine(const platform::ExchangeReport& report);
// The line of an upload's outcome, with its line feed.
std::string FormatUploadLine(const platform::UploadReport& report, int64_t now);

class AccessLog final : public platform::DebugOutputSink {
 public:
  // Access lines go to `out`, upload outcomes to `errors`; which of the two come at all is
  // chosen when the sink is installed.
  AccessLog(LineWriter& out, LineWriter& errors) : out_(out), errors_(errors) {}
  void ReportExchange(const platform::ExchangeReport& report) override;
  void ReportUpload(const platform::UploadReport& report) override;

 private:
  LineWriter& out_;
  LineWriter& errors_;
};

}  // namespace wyrhost
