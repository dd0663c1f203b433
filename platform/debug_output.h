// The debug output: where the server reports what it did (each finished exchange, each
// upload's outcome) for a host that wants to show or keep it. With no sink installed nothing
// is gathered and nothing is written, so an embedding program stays silent.
//
// The reports and the sink are the module's; only the sink's address is kept by the platform
// library, the one library that the host and the module both link (the module exports its
// four functions and nothing else).
//
// The reports carry facts, not text: the sink decides the form (wyr_host prints an access
// log in the Common Log Format). Reports are delivered on the thread of the loop whose
// connection made them, inside a notification: a sink must return quickly and never block.
// Reports are followed by Flush once the loop has nothing left to do, before it waits (and
// at the end of a Pump(0)), so a sink may gather them and write them together: at once while
// the loop is idle, in batches while it is busy. A loop that stays busy (downloads keep it
// so) flushes anyway once a report has waited 20 ms.
#pragma once

#include <cstdint>
#include <string_view>

// Installed on its own, this header names the library's exports itself (platform/export.h).
#ifndef WYR_PLATFORM_API
#define WYR_PLATFORM_API __attribute__((visibility("default")))
#endif

namespace platform {

// One request answered (or cut off while answering). The views live only for the call.
struct ExchangeReport {
  std::string_view client;        // the peer's address: "192.0.2.7", "2001:db8::7"
  int64_t received_time = 0;      // seconds since 1970 UTC when the request was complete
  std::string_view request_line;  // as received, CRs dropped; empty when there was none
  std::string_view status;        // the status text sent: "200 OK"; its first three characters are the code
  int64_t body_bytes = 0;         // bytes of the body taken by the kernel, head not counted
};

// What became of one file of an upload (of the upload itself when it failed outside its
// files: then file_name is empty): stored, or why not.
struct UploadReport {
  std::string_view client;
  std::string_view file_name;    // the name the form gave; empty when none was read
  std::string_view stored_path;  // where it was stored; empty when it was not
  int64_t bytes = 0;             // bytes of content stored (or written before it failed)
  std::string_view failure;      // why it failed, in a few words; empty when stored
  int error = 0;                 // errno behind the failure, 0 when none
};

class DebugOutputSink {
 public:
  virtual ~DebugOutputSink() = default;
  virtual void ReportExchange(const ExchangeReport& report) = 0;
  virtual void ReportUpload(const UploadReport& report) = 0;
  // The loop has nothing left to do for now: write what was gathered.
  virtual void Flush() {}
};

enum DebugOutputKind : unsigned {
  kReportExchanges = 1,
  kReportUploads = 2,
};

// Installs `sink` for the kinds of report in `kinds` (nullptr or 0: none). The sink is not
// owned and must stay alive while it is installed; install it before starting the server
// and remove it after the last connection has ended, on the loop's thread.
WYR_PLATFORM_API void InstallDebugOutput(DebugOutputSink* sink, unsigned kinds);
// Whether reports of `kind` are taken; the server gathers nothing for a kind nobody takes.
WYR_PLATFORM_API bool DebugOutputWants(DebugOutputKind kind);
// The sink installed, or nullptr.
WYR_PLATFORM_API DebugOutputSink* InstalledDebugOutput();

}  // namespace platform
