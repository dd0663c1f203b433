// HTTP dates: any If-Modified-Since text goes through ParseHttpDate, and a time taken from the
// input is formatted and parsed back. Checked on every input:
//  - parsing never crashes or reads outside the text, and a parsed value is never negative;
//  - a parsed value formats to a date that parses back to the same value;
//  - any time formats to a 29-character date that parses back to that time clamped into
//    the epoch .. the end of year 9999 (the year field has four digits), to the second;
//  - the listing date is 14 characters for any time and offset.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "common/http_date.h"
#include "fuzz/fuzz_support.h"

namespace {

void CheckRoundTrip(int64_t seconds, int32_t nanoseconds) {
  platform::FileTime time{seconds, nanoseconds};
  std::string text(KeptFileHttpDate(time));
  FUZZ_CHECK(text.size() == 29, "date of %lld is \"%s\"", static_cast<long long>(seconds), text.c_str());
  int64_t parsed = -1;
  FUZZ_CHECK(ParseHttpDate(text, parsed), "\"%s\" (from %lld) does not parse", text.c_str(),
             static_cast<long long>(seconds));
  int64_t expected = ClampedSeconds(time);
  FUZZ_CHECK(parsed == expected, "\"%s\" parses to %lld, not %lld", text.c_str(), static_cast<long long>(parsed),
             static_cast<long long>(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text as a whole, exactly as the header value would hold it.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t parsed = -1;
  if (ParseHttpDate(text, parsed)) {
    FUZZ_CHECK(parsed >= 0, "\"%.*s\" parses to %lld", static_cast<int>(text.size()), text.data(),
               static_cast<long long>(parsed));
    if (parsed <= kLatestHttpTime) CheckRoundTrip(parsed, 0);
  }

  FuzzedDataProvider in(data, size);
  int64_t seconds = in.ConsumeIntegral<int64_t>();
  int32_t nanoseconds = in.ConsumeIntegralInRange<int32_t>(0, 999999999);
  int64_t offset = in.ConsumeIntegralInRange<int64_t>(-14 * 3600, 14 * 3600);
  // Mostly times a file can have; sometimes any value at all.
  int64_t time = (seconds & 1) ? seconds : (seconds >> 1) % (kLatestHttpTime + 1);
  CheckRoundTrip(time, nanoseconds);
  platform::FileTime file_time{seconds, nanoseconds};
  std::string listing;
  AppendListingDate(listing, file_time, offset);
  FUZZ_CHECK(listing.size() == 14, "listing date of %lld is \"%s\"", static_cast<long long>(seconds), listing.c_str());
  CheckRoundTrip(seconds, nanoseconds);
  return 0;
}
