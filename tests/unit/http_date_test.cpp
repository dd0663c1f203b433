// HTTP dates: parsing the three client layouts with their field rules, the time scale with
// its epoch floor, the Date/Last-Modified text, the listing's local date column, and freedom
// from the host's locale and time zone. The C library (timegm, gmtime_r, strftime in the
// "C" locale the test starts in) serves as the independent reference.
#include "common/http_date.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/test_server.h"

namespace {

constexpr int64_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kEpochText = "Thu, 01 Jan 1970 00:00:00 GMT";

// What the live formatters write, as texts of their own.
std::string HttpDate(const platform::FileTime& file) { return std::string(KeptFileHttpDate(file)); }
std::string ListingDate(const platform::FileTime& file, int64_t local_offset) {
  std::string out;
  AppendListingDate(out, file, local_offset);
  return out;
}

int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<int64_t>(timegm(&fields));
}

enum class Layout { kHttp, kListing, kWeekday };

std::string Reference(int64_t time, Layout layout) {
  const time_t t = static_cast<time_t>(time);
  struct tm fields{};
  gmtime_r(&t, &fields);
  char text[64];
  size_t length = 0;
  switch (layout) {
    case Layout::kHttp:
      length = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields);
      break;
    case Layout::kListing:
      // Four-digit year cut to its last two (the compiler flags %y itself).
      length = strftime(text, sizeof text, "%m/%d/%Y %H:%M", &fields);
      return std::string(text, length).erase(6, 2);
    case Layout::kWeekday:
      length = strftime(text, sizeof text, "%a", &fields);
      break;
  }
  return std::string(text, length);
}

platform::FileTime At(int64_t seconds, int32_t nanoseconds = 0) {
  return platform::FileTime{seconds, nanoseconds};
}

std::optional<int64_t> Parse(std::string_view text) {
  int64_t time = -12345;
  if (ParseHttpDate(text, time)) return time;
  EXPECT_EQ(time, -12345) << "a failed parse must leave the time alone: " << text;
  return std::nullopt;
}

// ---- parsing

struct ParseCase {
  const char* text;
  std::optional<int64_t> time;  // empty: not parsed
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HttpDateParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(HttpDateParsing, GivesTheExpectedValue) {
  EXPECT_EQ(Parse(GetParam().text), GetParam().time) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HttpDateParsing,
    testing::Values(
        // The three layouts of one moment.
        ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
        ParseCase{"Sun Nov  6 08:49:37 1994", kExample},
        // The weekday is never read; what follows the fields is ignored.
        ParseCase{"Xyz, 06 Nov 1994 08:49:37 GMT", kExample},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 +0200", kExample},
        ParseCase{"Sun, 06 Nov 1994 08:49:37", kExample},
        ParseCase{"Wednesday, 06-Nov-94 08:49:37 PST; length=42", kExample},
        // Month names in any letter case.
        ParseCase{"Sun, 06 NOV 1994 08:49:37 GMT", kExample},
        ParseCase{"Sun, 06 nOv 1994 08:49:37 GMT", kExample},
        ParseCase{"Sunday, 06-nov-94 08:49:37 GMT", kExample},
        ParseCase{"Sun NOV  6 08:49:37 1994", kExample},
        // A name that is none of the twelve.
        ParseCase{"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        ParseCase{"Sun, 06 11  1994 08:49:37 GMT", std::nullopt},
        // Two-digit years: 50 and below are 20xx, above are 19xx (and 1951 is the epoch).
        ParseCase{"Sunday, 06-Nov-50 08:49:37 GMT", Utc(2050, 11, 6, 8, 49, 37)},
        ParseCase{"Sunday, 06-Nov-00 08:49:37 GMT", Utc(2000, 11, 6, 8, 49, 37)},
        ParseCase{"Sunday, 06-Nov-51 08:00:37 GMT", 0},
        ParseCase{"Sunday, 06-Nov-51 08:49:37 GMT", std::nullopt},
        ParseCase{"Friday, 31-Dec-99 23:59:59 GMT", Utc(1999, 12, 31, 23, 59, 59)},
        ParseCase{"Wednesday, 31-Dec-69 23:59:59 GMT", std::nullopt},
        // Too short, or no layout.
        ParseCase{"S", std::nullopt},
        ParseCase{"Su", std::nullopt},
        ParseCase{"a, ", std::nullopt},
        ParseCase{"Sunday 06 Nov 1994 08:49:37 GMT", std::nullopt},
        // A day beyond the month's length runs on into the next month.
        ParseCase{"Thu, 31 Nov 1994 08:49:37 GMT", Utc(1994, 12, 1, 8, 49, 37)},
        ParseCase{"Sat, 31 Feb 1996 00:00:00 GMT", Utc(1996, 3, 2, 0, 0, 0)},
        ParseCase{"Sat, 31 Dec 1994 23:59:59 GMT", Utc(1994, 12, 31, 23, 59, 59)},
        // Out of range fields.
        ParseCase{"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        ParseCase{"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        ParseCase{"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        ParseCase{"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        ParseCase{"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        // A negative number wraps to a large 16-bit value and is out of range.
        ParseCase{"Sun, -1 Nov 1994 08:49:37 GMT", std::nullopt},
        // Year 0 is never parsed; 1 to 1899 is the epoch without range checks but must
        // pass the minute read-back.
        ParseCase{"Sun, 06 Nov 0000 08:00:00 GMT", std::nullopt},
        ParseCase{"Sun, 06 Nov 1899 08:00:37 GMT", 0},
        ParseCase{"Sun, 06 Nov 1899 08:49:37 GMT", std::nullopt},
        ParseCase{"Sun, 06 Xyz 1899 99:00:99 GMT", 0},
        ParseCase{"Sun, 06 Nov 0001 00:00:00 GMT", 0},
        // 1900 up to the epoch: range-checked, then the epoch.
        ParseCase{"Mon, 01 Jan 1900 00:00:00 GMT", 0},
        ParseCase{"Wed, 31 Dec 1969 23:00:59 GMT", 0},
        ParseCase{"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
        ParseCase{"Wed, 31 Dec 1969 24:00:00 GMT", std::nullopt},
        ParseCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        // Fields past the end of the text are empty (0); a field running past it is cut.
        ParseCase{"Sun, 06 Nov 1994", Utc(1994, 11, 6, 0, 0, 0)},
        ParseCase{"Sun, 06 Nov 1994 08:4", Utc(1994, 11, 6, 8, 4, 0)},
        ParseCase{"Sun, 06 No", std::nullopt},
        // Numbers are not checked for digits: "6 " is 44, out of range as a day.
        ParseCase{"Sun Nov 6  08:49:37 1994", std::nullopt}),
    [](const testing::TestParamInfo<ParseCase>& param_info) {
      return wyrtest::CaseName(param_info.index, param_info.param.text);
    });

TEST(HttpDateParsing, RoundTripsWithTheFormatter) {
  // Every few days from 1970 into the next century, at varying times of day, leap days
  // and year ends included.
  for (int64_t t = 0; t < Utc(2105, 1, 1, 0, 0, 0); t += 3 * 86400 + 3917) {
    const platform::FileTime file = At(t);
    ASSERT_EQ(Parse(HttpDate(file)), t) << HttpDate(file);
  }
  for (int64_t t : {Utc(2000, 2, 29, 12, 0, 0), Utc(2024, 12, 31, 23, 59, 59),
                    Utc(2100, 3, 1, 0, 0, 0), Utc(9999, 12, 31, 23, 59, 59)}) {
    const platform::FileTime file = At(t);
    EXPECT_EQ(Parse(HttpDate(file)), t) << HttpDate(file);
  }
}

// ---- field readers

TEST(HttpDateFields, NumbersAreReadWithoutADigitCheck) {
  const struct {
    const char* text;
    uint16_t value;
  } cases[] = {
      {"", 0},        {"   ", 0},      {"06", 6},        {" 6", 6},
      {"\t\n 7", 7},  {"6 ", 44},      {"1994", 1994},   {"a", 49},
      {"-1", 65507},  {"\xff", 65487}, {"99999", 34463},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDateNumber(c.text), c.value) << c.text;
}

TEST(HttpDateFields, MonthNamesMatchWholeAndCaseless) {
  const char* names[] = {"Jan", "feb", "MAR", "aPr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "DEC"};
  for (uint16_t month = 1; month <= 12; ++month) {
    EXPECT_EQ(ParseMonthName(names[month - 1]), month);
  }
  for (const char* text : {"xxx", "XXX", "", "ja", "janu", "Jan ", "j\xe1n"}) {
    EXPECT_EQ(ParseMonthName(text), 13) << text;
  }
}

// ---- the time scale

TEST(HttpDateTimeScale, FieldsToValueMatchesTheCalendar) {
  const UtcFields cases[] = {
      {1970, 1, 1, 0, 0, 0},     {1994, 11, 6, 8, 49, 37}, {2000, 2, 29, 23, 59, 59},
      {2038, 1, 19, 3, 14, 8},   {2100, 2, 28, 12, 0, 0},  {9999, 12, 31, 23, 59, 59},
      {65535, 12, 31, 23, 59, 59},
  };
  for (const UtcFields& f : cases) {
    const int64_t expected = Utc(f.year, f.month, f.day, f.hour, f.minute, f.second);
    EXPECT_EQ(TimeFromUtcFields(f), expected) << f.year;
    const UtcFields back = UtcFieldsOf(expected);
    EXPECT_EQ(back.year, f.year);
    EXPECT_EQ(back.month, f.month);
    EXPECT_EQ(back.day, f.day);
    EXPECT_EQ(back.hour, f.hour);
    EXPECT_EQ(back.minute, f.minute);
    EXPECT_EQ(back.second, f.second);
  }
}

TEST(HttpDateTimeScale, RangesAndTheEpochFloor) {
  // Before 1900: the epoch, whatever the fields hold.
  EXPECT_EQ(TimeFromUtcFields({1899, 99, 99, 99, 99, 99}), 0);
  EXPECT_EQ(TimeFromUtcFields({0, 0, 0, 0, 0, 0}), 0);
  // 1900 up to the epoch: checked, then the epoch.
  EXPECT_EQ(TimeFromUtcFields({1900, 1, 1, 0, 0, 0}), 0);
  EXPECT_EQ(TimeFromUtcFields({1969, 12, 31, 23, 59, 59}), 0);
  EXPECT_EQ(TimeFromUtcFields({1969, 13, 1, 0, 0, 0}), std::nullopt);
  // Each field's bounds.
  const UtcFields bad[] = {
      {1994, 0, 6, 8, 49, 37},  {1994, 13, 6, 8, 49, 37}, {1994, 11, 0, 8, 49, 37},
      {1994, 11, 32, 8, 49, 37}, {1994, 11, 6, 24, 49, 37}, {1994, 11, 6, 8, 60, 37},
      {1994, 11, 6, 8, 49, 60},
  };
  for (const UtcFields& f : bad) EXPECT_EQ(TimeFromUtcFields(f), std::nullopt);
  EXPECT_EQ(TimeFromUtcFields({1994, 11, 31, 0, 0, 0}), Utc(1994, 12, 1, 0, 0, 0));
}

TEST(HttpDateTimeScale, FieldsOfTimesBeforeTheEpoch) {
  const UtcFields f = UtcFieldsOf(-1);
  EXPECT_EQ(f.year, 1969);
  EXPECT_EQ(f.month, 12);
  EXPECT_EQ(f.day, 31);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  EXPECT_EQ(f.second, 59);
  const int64_t t = Utc(1850, 3, 1, 6, 7, 8);
  EXPECT_EQ(UtcFieldsOf(t).year, 1850);
  EXPECT_EQ(UtcFieldsOf(t).month, 3);
  EXPECT_EQ(UtcFieldsOf(t).minute, 7);
}

// ---- formatting

TEST(HttpDateFormatting, MatchesTheReferenceFormatter) {
  for (int64_t t = 0; t < Utc(2200, 1, 1, 0, 0, 0); t += 17 * 86400 + 12345) {
    const platform::FileTime file = At(t, 999999999);
    const std::string text = HttpDate(file);
    ASSERT_EQ(text, Reference(t, Layout::kHttp));
    ASSERT_EQ(text.size(), 29u);
  }
  const platform::FileTime last = At(Utc(9999, 12, 31, 23, 59, 59));
  EXPECT_EQ(HttpDate(last), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// Times a file system may hold outside 1970-9999 are written as the nearest end of that
// range: a valid HTTP date that parses back to the value compared with If-Modified-Since.
TEST(HttpDateFormatting, TimesOutside1970To9999AreClamped) {
  const std::string last_text = "Fri, 31 Dec 9999 23:59:59 GMT";
  const struct {
    int64_t time;
    std::string text;
  } cases[] = {
      {Utc(1601, 1, 1, 0, 0, 0), kEpochText},       {Utc(1899, 12, 31, 23, 59, 59), kEpochText},
      {Utc(1900, 1, 1, 0, 0, 0), kEpochText},       {Utc(1950, 6, 15, 12, 30, 0), kEpochText},
      {int64_t{-1}, kEpochText},                    {INT64_MIN, kEpochText},
      {Utc(10000, 1, 1, 0, 0, 0), last_text},       {Utc(65536, 1, 1, 0, 0, 0), last_text},
      {int64_t{1} << 62, last_text},                {INT64_MAX, last_text},
  };
  for (const auto& c : cases) {
    const platform::FileTime file = At(c.time, 500);
    EXPECT_EQ(HttpDate(file), c.text) << c.time;
    int64_t parsed = -1;
    EXPECT_TRUE(ParseHttpDate(HttpDate(file), parsed)) << c.time;
    EXPECT_EQ(parsed, ClampedSeconds(file)) << c.time;
  }
  EXPECT_EQ(ClampedSeconds(At(Utc(65536, 1, 1, 0, 0, 0))), kLatestHttpTime);
  EXPECT_EQ(ClampedSeconds(At(Utc(2021, 3, 4, 5, 6, 7))), Utc(2021, 3, 4, 5, 6, 7));
}

TEST(HttpDateFormatting, WithoutAFileTimeItIsNow) {
  const int64_t before = platform::CurrentTime().seconds;
  const std::string text = std::string(CurrentHttpDate());
  const int64_t after = platform::CurrentTime().seconds;
  ASSERT_EQ(text.size(), 29u);
  const std::optional<int64_t> parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
}

struct ListingCase {
  int64_t time;
  int64_t offset;
  const char* text;
};

TEST(HttpDateFormatting, ListingDateInFixedOffsets) {
  const ListingCase cases[] = {
      {kExample, 0, "11/06/94 08:49"},
      {kExample, 3600, "11/06/94 09:49"},
      {kExample, -18000, "11/06/94 03:49"},
      {kExample, 16 * 3600, "11/07/94 00:49"},
      {Utc(2000, 1, 1, 2, 0, 59), -3 * 3600, "12/31/99 23:00"},
      {Utc(2009, 3, 4, 13, 5, 0), 0, "03/04/09 13:05"},
      // A file time before 1970 shows the epoch in local time, one after 9999 the last
      // minute of 9999, as its Last-Modified does.
      {Utc(1950, 6, 15, 12, 30, 0), 3600, "01/01/70 01:00"},
      {Utc(1900, 1, 1, 0, 30, 0), 3600, "01/01/70 01:00"},
      {Utc(1850, 6, 15, 12, 30, 0), -18000, "12/31/69 19:00"},
      {-1, 0, "01/01/70 00:00"},
      {Utc(9999, 12, 31, 23, 59, 59), 0, "12/31/99 23:59"},
      {Utc(10000, 1, 1, 0, 0, 0), 0, "12/31/99 23:59"},
      {Utc(65536, 7, 4, 10, 11, 0), 0, "12/31/99 23:59"},
      {Utc(65000, 7, 4, 10, 11, 0), 3600, "01/01/00 00:59"},
  };
  for (const ListingCase& c : cases) {
    const std::string text = ListingDate(At(c.time, 999999999), c.offset);
    EXPECT_EQ(text, c.text) << c.time << " " << c.offset;
    EXPECT_EQ(text.size(), 14u);
  }
  // The extremes of the time scale neither overflow nor change the width.
  EXPECT_EQ(ListingDate(At(INT64_MAX), 3600).size(), 14u);
  EXPECT_EQ(ListingDate(At(INT64_MIN), -3600), "12/31/69 23:00");
  for (int64_t t = 0; t < Utc(2100, 1, 1, 0, 0, 0); t += 29 * 86400 + 7777) {
    ASSERT_EQ(ListingDate(At(t), -25200), Reference(t - 25200, Layout::kListing));
  }
}

// Sets TZ for the life of the object, restoring the previous value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(HttpDateFormatting, ListingUsesTheZoneInForceAndHttpDatesDoNot) {
  const platform::FileTime file = At(kExample);
  {
    ScopedTimeZone zone("EST5");  // five hours west of UTC, no daylight saving
    EXPECT_EQ(ListingDate(file, platform::LocalOffsetNow()), "11/06/94 03:49");
    EXPECT_EQ(HttpDate(file), "Sun, 06 Nov 1994 08:49:37 GMT");
  }
  {
    ScopedTimeZone zone("XYZ-2");
    EXPECT_EQ(ListingDate(file, platform::LocalOffsetNow()), "11/06/94 10:49");
    EXPECT_EQ(HttpDate(file), "Sun, 06 Nov 1994 08:49:37 GMT");
  }
}

TEST(HttpDateFormatting, NamesStayEnglishUnderAnotherLocale) {
  const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
  const char* saved_lang = std::getenv("LANG");
  const std::optional<std::string> lang =
      saved_lang ? std::optional<std::string>(saved_lang) : std::nullopt;
  unsetenv("LC_ALL");
  unsetenv("LC_TIME");
  std::string chosen;
  auto choose = [&] {
    for (const char* candidate : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "ru_RU.UTF-8",
                                  "ja_JP.UTF-8", "de_DE", "fr_FR"}) {
      setenv("LANG", candidate, 1);
      if (std::setlocale(LC_ALL, "") == nullptr) continue;
      // Only a locale whose own day names differ from English shows anything.
      if (Reference(0, Layout::kWeekday) != "Thu") {
        chosen = candidate;
        return;
      }
    }
  };
  choose();
  // A machine with only the C locale installed: compile a German one into a private folder
  // from the locale sources, when they and localedef are there.
  const char* locpath = std::getenv("LOCPATH");
  const std::optional<std::string> saved_locpath =
      locpath ? std::optional<std::string>(locpath) : std::nullopt;
  std::string private_locales;
  if (chosen.empty() && std::system("command -v localedef >/dev/null 2>&1") == 0) {
    char folder[] = "/tmp/wyr-locales-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      private_locales = folder;
      std::string command = "localedef -i de_DE -f UTF-8 " + private_locales + "/de_DE.UTF-8 >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) {
        setenv("LOCPATH", folder, 1);
        choose();
      }
    }
  }
  std::string text;
  if (!chosen.empty()) {
    const platform::FileTime file = At(kExample);
    text = HttpDate(file);
  }
  std::setlocale(LC_ALL, saved_locale.c_str());
  if (lang) {
    setenv("LANG", lang->c_str(), 1);
  } else {
    unsetenv("LANG");
  }
  if (saved_locpath) {
    setenv("LOCPATH", saved_locpath->c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
  if (!private_locales.empty()) std::system(("rm -rf " + private_locales).c_str());
  if (chosen.empty()) GTEST_SKIP() << "no locale with other day names is installed";
  EXPECT_EQ(text, "Sun, 06 Nov 1994 08:49:37 GMT") << chosen;
}

}  // namespace
