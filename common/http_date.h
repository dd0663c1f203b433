// HTTP dates: the Date and Last-Modified texts, the listing's date column, and the parser of
// the three layouts clients send in If-Modified-Since. Day and month names are English
// whatever the host's locale; nothing here reads the global locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

// Calendar fields in UTC (or local time, where said). Held as unsigned 16-bit values while
// a date text is parsed, so a negative intermediate result wraps to a large value.
struct UtcFields {
  uint16_t year = 0;
  uint16_t month = 0;   // 1..12
  uint16_t day = 0;     // 1..31
  uint16_t hour = 0;    // 0..23
  uint16_t minute = 0;  // 0..59
  uint16_t second = 0;  // 0..59
};

// Seconds since 1970-01-01 00:00:00 UTC. Any year before 1970 gives 0 (the epoch). Empty when
// a field is out of range; the day is not checked against the month's length (31 November is
// 1 December).
std::optional<int64_t> TimeFromUtcFields(const UtcFields& fields);

// UTC calendar fields of a time value (any value; years before 1970 included).
UtcFields UtcFieldsOf(int64_t time);

// The last second a date text shows with four-digit years: 9999-12-31 23:59:59 UTC.
constexpr int64_t kLatestHttpTime = 253402300799;
// The seconds of a file time, clamped into 1970-01-01 00:00:00 .. kLatestHttpTime: some file
// systems hold times far outside it, and every date written of the file and every comparison
// with it (If-Modified-Since, If-Range) uses this value, so that each date is a valid HTTP
// date and later times never compare as earlier ones.
int64_t ClampedSeconds(const platform::FileTime& file_time);

// "Thu, 01 Jan 1970 00:00:00 GMT", of a time clamped as above: the current second's, made
// once per second, and a file time's, with the last one kept. Each view holds until the next
// call of the same function on the same thread.
std::string_view CurrentHttpDate();
std::string_view KeptFileHttpDate(const platform::FileTime& file_time);

// "mm/dd/yy HH:MM" in local time, appended to `out`: the file time clamped as above, plus
// `local_offset` seconds (a listing takes platform::LocalOffsetNow() once for all its rows).
void AppendListingDate(std::string& out, const platform::FileTime& file_time, int64_t local_offset);

// The parser's field readers.
uint16_t ParseDateNumber(std::string_view text);
uint16_t ParseMonthName(std::string_view text);  // 1..12, or 13 when nothing matches

// The time value of an If-Modified-Since text, or false (and `time` untouched).
bool ParseHttpDate(std::string_view text, int64_t& time);
