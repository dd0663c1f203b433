// The clock over clock_gettime and the C library's time-zone rules.
#include "platform/clock.h"

#include <ctime>

namespace platform {

FileTime CurrentTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

int64_t LocalOffsetNow() {
  tzset();
  time_t now = time(nullptr);
  struct tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace platform
