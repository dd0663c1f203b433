// HTTP dates: the time scale shared by Date, Last-Modified and If-Modified-Since, the listing's
// date column, and the parser of the three date layouts clients send. Calendar arithmetic and
// formatting are done by hand from tables so that neither the global locale nor the C
// library's time-zone state is touched (the local offset comes from the platform clock).
#include "common/http_date.h"

#include <limits>

#include "common/resource_strings.h"
#include "platform/ascii.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The parser's table: index 0 is a placeholder that is never compared.
constexpr const char* kParseMonths[] = {"xxx", "jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

// Full-width calendar fields, so that far-off times keep their true year while formatting.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to the given proleptic Gregorian date. Linear in `day`, so a day beyond
// the month's length runs on into the next month.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

Civil CivilOf(int64_t time) {
  const int64_t days = FloorDiv(time, kSecondsPerDay);
  const int64_t second_of_day = (time % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  const int64_t shifted = days + 719468;
  const int64_t era = FloorDiv(shifted, 146097);
  const int64_t day_of_era = shifted - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
  Civil civil{};
  civil.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  civil.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  civil.year = year_of_era + era * 400 + (civil.month <= 2 ? 1 : 0);
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  civil.weekday = static_cast<int>(days - FloorDiv(days + 4, 7) * 7 + 4);
  return civil;
}

void AppendTwoDigits(std::string& out, int64_t value) {
  const char digits[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
  out.append(digits, 2);
}

// The conversions the two date formats use, with POSIX-locale names, appended to `out`.
void AppendCivil(std::string& out, std::string_view format, const Civil& civil) {
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos || percent + 1 == format.size()) {
      out.append(format.substr(i));
      return;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 2;
    switch (format[percent + 1]) {
      case 'a': out.append(kDayNames[civil.weekday], 3); break;
      case 'b': out.append(kMonthNames[civil.month - 1], 3); break;
      case 'd': AppendTwoDigits(out, civil.day); break;
      case 'm': AppendTwoDigits(out, civil.month); break;
      case 'H': AppendTwoDigits(out, civil.hour); break;
      case 'M': AppendTwoDigits(out, civil.minute); break;
      case 'S': AppendTwoDigits(out, civil.second); break;
      case 'y': AppendTwoDigits(out, (civil.year % 100 + 100) % 100); break;
      case 'Y': out += std::to_string(civil.year); break;
      case '%': out += '%'; break;
      default: out.append(format.substr(percent, 2));
    }
  }
}

// One formatted time kept per thread, so that a text asked for again and again (the current
// second, a file served many times) is made once.
struct KeptDate {
  bool valid = false;
  int64_t seconds = 0;
  std::string text;
};

std::string_view KeptHttpDate(KeptDate& kept, int64_t seconds) {
  if (!kept.valid || kept.seconds != seconds) {
    kept.text.clear();
    AppendCivil(kept.text, ResourceView(STR_HTTP_DATE_FORMAT), CivilOf(ClampedSeconds({seconds, 0})));
    kept.seconds = seconds;
    kept.valid = true;
  }
  return kept.text;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::string_view Field(std::string_view text, size_t position, size_t length) {
  if (position >= text.size()) return {};
  return text.substr(position, length);
}

}  // namespace

std::optional<int64_t> TimeFromUtcFields(const UtcFields& fields) {
  if (fields.year < 1900) return 0;
  if (fields.month < 1 || fields.month > 12 || fields.day < 1 || fields.day > 31 ||
      fields.hour > 23 || fields.minute > 59 || fields.second > 59) {
    return std::nullopt;
  }
  // Times from 1900 up to the epoch have no value of their own; like earlier years they are
  // the epoch, which is never later than any file time.
  if (fields.year < 1970) return 0;
  return DaysFromCivil(fields.year, fields.month, fields.day) * kSecondsPerDay +
         fields.hour * 3600 + fields.minute * 60 + fields.second;
}

UtcFields UtcFieldsOf(int64_t time) {
  const Civil civil = CivilOf(time);
  UtcFields fields;
  fields.year = static_cast<uint16_t>(civil.year);
  fields.month = static_cast<uint16_t>(civil.month);
  fields.day = static_cast<uint16_t>(civil.day);
  fields.hour = static_cast<uint16_t>(civil.hour);
  fields.minute = static_cast<uint16_t>(civil.minute);
  fields.second = static_cast<uint16_t>(civil.second);
  return fields;
}

int64_t ClampedSeconds(const platform::FileTime& file_time) {
  return file_time.seconds < 0 ? 0 : file_time.seconds > kLatestHttpTime ? kLatestHttpTime : file_time.seconds;
}

std::string_view CurrentHttpDate() {
  thread_local KeptDate kept;
  return KeptHttpDate(kept, platform::CurrentTime().seconds);
}

std::string_view KeptFileHttpDate(const platform::FileTime& file_time) {
  thread_local KeptDate kept;
  return KeptHttpDate(kept, file_time.seconds);
}

void AppendListingDate(std::string& out, const platform::FileTime& file_time, int64_t local_offset) {
  const int64_t local = SaturatingAdd(ClampedSeconds(file_time), local_offset);
  AppendCivil(out, ResourceView(STR_LIST_DATE_FORMAT), CivilOf(local));
}

uint16_t ParseDateNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ascii::IsWhite(text[i])) ++i;
  // Unsigned arithmetic wraps exactly as the 16-bit result would; no digit check is made.
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    value = value * 10 + static_cast<uint32_t>(static_cast<signed char>(text[i]) - 48);
  }
  return static_cast<uint16_t>(value);
}

uint16_t ParseMonthName(std::string_view text) {
  for (uint16_t month = 1; month <= 12; ++month) {
    const std::string_view name = kParseMonths[month];
    if (text.size() != name.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i) equal = ascii::Lower(text[i]) == name[i];
    if (equal) return month;
  }
  return 13;
}

bool ParseHttpDate(std::string_view text, int64_t& time) {
  if (text.size() < 3) return false;
  UtcFields fields;
  const char selector = text.size() > 3 ? text[3] : '\0';
  if (selector == ' ') {  // asctime: "Sun Nov  6 08:49:37 1994"
    fields.month = ParseMonthName(Field(text, 4, 3));
    fields.day = ParseDateNumber(Field(text, 8, 2));
    fields.hour = ParseDateNumber(Field(text, 11, 2));
    fields.minute = ParseDateNumber(Field(text, 14, 2));
    fields.second = ParseDateNumber(Field(text, 17, 2));
    fields.year = ParseDateNumber(Field(text, 20, 4));
  } else if (selector == ',') {  // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
    fields.day = ParseDateNumber(Field(text, 5, 2));
    fields.month = ParseMonthName(Field(text, 8, 3));
    fields.year = ParseDateNumber(Field(text, 12, 4));
    fields.hour = ParseDateNumber(Field(text, 17, 2));
    fields.minute = ParseDateNumber(Field(text, 20, 2));
    fields.second = ParseDateNumber(Field(text, 23, 2));
  } else {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    const size_t p = text.find(", ");
    if (p == std::string_view::npos) return false;
    fields.day = ParseDateNumber(Field(text, p + 2, 2));
    fields.month = ParseMonthName(Field(text, p + 5, 3));
    const uint16_t short_year = ParseDateNumber(Field(text, p + 9, 2));
    fields.year = static_cast<uint16_t>(short_year <= 50 ? 2000 + short_year : 1900 + short_year);
    fields.hour = ParseDateNumber(Field(text, p + 12, 2));
    fields.minute = ParseDateNumber(Field(text, p + 15, 2));
    fields.second = ParseDateNumber(Field(text, p + 18, 2));
  }
  if (fields.year == 0) return false;
  // Years before 1900 are the epoch without any range check.
  const std::optional<int64_t> value = TimeFromUtcFields(fields);
  if (!value) return false;
  // Read back: a date that became the epoch is taken only when its minute is 0.
  if (UtcFieldsOf(*value).minute != fields.minute) return false;
  time = *value;
  return true;
}
