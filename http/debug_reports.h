// The module's side of the debug output (platform/debug_output.h): each report goes to the
// sink the host installed, and the sink is flushed once the loop has nothing left to do, or
// after kReportDelayMs while the loop stays busy (downloads keep it so for seconds).
#pragma once

#include <cstdint>

#include "platform/debug_output.h"

// The longest a report waits for its Flush while the loop is busy.
constexpr int64_t kReportDelayMs = 20;

// Hand a report to the sink; nothing happens when none takes its kind. On the loop's thread:
// the flush is asked of that thread's loop.
void ReportExchange(const platform::ExchangeReport& report);
void ReportUpload(const platform::UploadReport& report);
