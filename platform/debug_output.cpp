// The debug output's one sink for the process, and the kinds it takes.
#include "platform/debug_output.h"

namespace platform {

namespace {

DebugOutputSink* g_sink = nullptr;
unsigned g_kinds = 0;

}  // namespace

void InstallDebugOutput(DebugOutputSink* sink, unsigned kinds) {
  g_sink = sink;
  g_kinds = sink != nullptr ? kinds : 0;
}

bool DebugOutputWants(DebugOutputKind kind) { return (g_kinds & kind) != 0; }

DebugOutputSink* InstalledDebugOutput() { return g_sink; }

}  // namespace platform
