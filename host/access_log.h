// wyr_host's log: a sink of the platform's debug output that prints one line per finished
// exchange on standard output in the Common Log Format, and the outcome of each upload on
// standard error. Lines go out as soon as the loop has nothing else to do, so at once while
// it is idle and in batches while it is busy. Writing never blocks the loop: a line that the
// output cannot take at once is dropped and counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <wyr/debug_output.h>

namespace wyrhost {

// Writes whole lines to one descriptor the host was given (standard output or error)
// without blocking. Files take every write at once and are written directly. Pipes,
// terminals and sockets are written through a description of their own, opened
// non-blocking, so the description the parent or the terminal shares is left as it is; where
// none can be opened, lines are written only when poll says there is room. A line is kept to
// PIPE_BUF bytes, and so is each write to anything but a file, so a pipe takes the lines of
// a write whole or not at all.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line`, which ends with a line feed, for the next Flush; lines queued before it
  // are written first when all of them would not go out in one write.
  void Add(std::string_view line);
  // Writes the lines queued, in one write where it can.
  void Flush();
  void Write(std::string_view line) {
    Add(line);
    Flush();
  }
  // Lines that could not be written whole.
  uint64_t dropped() const { return dropped_; }

 private:
  // Writes as much of `bytes` as the descriptor takes; returns what is left, errno telling why.
  std::string_view WriteSome(std::string_view bytes);

  int fd_ = -1;          // where lines go; -1 when the descriptor is closed
  bool owned_ = false;   // fd_ is our own non-blocking description
  bool poll_first_ = false;
  size_t batch_limit_ = 0;  // bytes one write may carry
  std::string pending_;     // whole lines, each with its line feed
  uint64_t dropped_ = 0;
};

// The Common Log Format line of one exchange, with its line feed:
//   192.0.2.7 - - [10/Oct/2025:13:55:36 +0200] "GET /a.txt HTTP/1.0" 200 2326
// The request line is escaped (", \ and bytes outside printable ASCII as \" \\ \xhh) and cut
// to a length that keeps the line within PIPE_BUF; a body of no bytes is "-".
// Replaces the content of `line` with it.
void FormatAccessLine(const platform::ExchangeReport& report, std::string& line);
// The line of an upload's outcome, with its line feed.
std::string FormatUploadLine(const platform::UploadReport& report, int64_t now);

class AccessLog final : public platform::DebugOutputSink {
 public:
  // Access lines go to `out`, upload outcomes to `errors`; which of the two come at all is
  // chosen when the sink is installed.
  AccessLog(LineWriter& out, LineWriter& errors) : out_(out), errors_(errors) {}
  void ReportExchange(const platform::ExchangeReport& report) override;
  void ReportUpload(const platform::UploadReport& report) override;
  void Flush() override;

 private:
  LineWriter& out_;
  LineWriter& errors_;
  std::string line_;  // kept, so that a line costs no allocation
};

}  // namespace wyrhost
