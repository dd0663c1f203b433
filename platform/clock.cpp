// The clock over clock_gettime and the C library's time-zone rules.
#include "platform/clock.h"

#include <ctime>

namespace platform {

FileTime CurrentTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

int64_t MonotonicMs(bool coarse) {
  timespec ts{};
  clock_gettime(coarse ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC, &ts);
  // Both terms drop the fraction: 5 s and 1,999,999 ns give 5001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t LocalOffsetNow() {
  // localtime_r is not required to reread the time zone, so without this call a changed TZ could
  // go unnoticed.
  tzset();
  time_t now = time(nullptr);
  struct tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int64_t>(local.tm_gmtoff);
}

int64_t LocalOffsetAt(int64_t utc_seconds) {
  const time_t at = static_cast<time_t>(utc_seconds);
  struct tm local{};
  // Fails when the year does not fit tm_year; the 0 then reads the same as UTC.
  if (localtime_r(&at, &local) == nullptr) return 0;
  return static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace platform
