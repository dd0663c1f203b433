// The debug-output channel: one sink for the process, and the kinds it takes.
#include "platform/debug_output.h"

#include <ctime>

#include "platform/clock.h"

namespace platform {

namespace {

DebugOutputSink* g_sink = nullptr;
unsigned g_kinds = 0;
bool g_unflushed = false;  // reports made since the last Flush
int64_t g_unflushed_since_ms = 0;  // when the first of them was made

void NoteReport() {
  if (g_unflushed) return;
  g_unflushed = true;
  g_unflushed_since_ms = MonotonicMs();
}

}  // namespace

void InstallDebugOutput(DebugOutputSink* sink, unsigned kinds) {
  g_sink = sink;
  g_kinds = sink != nullptr ? kinds : 0;
}

bool DebugOutputWants(DebugOutputKind kind) { return (g_kinds & kind) != 0; }

void ReportExchange(const ExchangeReport& report) {
  if (!DebugOutputWants(kReportExchanges)) return;
  g_sink->ReportExchange(report);
  NoteReport();
}

void ReportUpload(const UploadReport& report) {
  if (!DebugOutputWants(kReportUploads)) return;
  g_sink->ReportUpload(report);
  NoteReport();
}

bool DebugOutputUnflushed() { return g_unflushed; }

void FlushDebugOutput() {
  if (!g_unflushed) return;
  g_unflushed = false;
  if (g_sink != nullptr) g_sink->Flush();
}

void FlushDebugOutputWhenDue() {
  if (g_unflushed && MonotonicMs() - g_unflushed_since_ms >= kReportDelayMs) FlushDebugOutput();
}

}  // namespace platform
