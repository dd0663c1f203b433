// Reports to the host's sink and the moment of its flush, which the loop's idle hook gives.
#include "http/debug_reports.h"

#include "platform/clock.h"
#include "platform/message_loop.h"

namespace {

int64_t g_unflushed_since_ms = 0;  // when the first report after the last flush was made
bool g_unflushed = false;

bool FlushWhenDue(bool idle) {
  if (!idle && platform::MonotonicMs() - g_unflushed_since_ms < kReportDelayMs) return true;
  g_unflushed = false;
  if (platform::DebugOutputSink* sink = platform::InstalledDebugOutput()) sink->Flush();
  return false;
}

void NoteReport() {
  if (g_unflushed) return;
  g_unflushed = true;
  g_unflushed_since_ms = platform::MonotonicMs();
  platform::MessageLoop::Current().AddIdleHook(FlushWhenDue);
}

}  // namespace

void ReportExchange(const platform::ExchangeReport& report) {
  if (!platform::DebugOutputWants(platform::kReportExchanges)) return;
  platform::InstalledDebugOutput()->ReportExchange(report);
  NoteReport();
}

void ReportUpload(const platform::UploadReport& report) {
  if (!platform::DebugOutputWants(platform::kReportUploads)) return;
  platform::InstalledDebugOutput()->ReportUpload(report);
  NoteReport();
}
