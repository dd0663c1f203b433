// The clock: the current time in UTC and the offset of local time from UTC, now and at any time.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/file_system.h"

namespace platform {

// The current time, in the same form as a file's last-write time.
WYR_PLATFORM_API FileTime CurrentTime();

// Milliseconds of a clock that never jumps (CLOCK_MONOTONIC), for deadlines and intervals.
// `coarse` reads the cheaper clock that may lag by a few milliseconds.
WYR_PLATFORM_API int64_t MonotonicMs(bool coarse = false);

// Seconds to add to a UTC time to get local time, daylight saving included, as in force now.
// The time zone is read afresh, so a change of TZ or of /etc/localtime takes effect.
WYR_PLATFORM_API int64_t LocalOffsetNow();
// The same offset as it was, or will be, in force at `utc_seconds`: a summer time's differs
// from a winter one's. It reads the time zone LocalOffsetNow read last.
WYR_PLATFORM_API int64_t LocalOffsetAt(int64_t utc_seconds);

}  // namespace platform
