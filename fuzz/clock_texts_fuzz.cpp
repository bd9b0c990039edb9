// The texts that set the clock: LocalClock::SetTime and SetDate over a clock
// that the target holds still, at a few hour differences, against a reading
// of the accepted forms of their own.
//
// Input (read by FuzzedDataProvider): the text; from the end, which of the
// two, the difference, and the clock's start.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>

#include "app/errors.h"
#include "app/local_clock.h"
#include "fuzz/fuzz_support.h"
#include "testing/manual_time_source.h"

namespace telclock::fuzz {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerDay = 86'400 * kNsPerSecond;

// Hours from UTC, the day's ends included.
constexpr int kDifferences[] = {0, 1, -5, 24};


// Only the first characters decide: hour, separator, minute, separator,
// second and one character more (a third digit is refused), at most 9 for a
// time; 11 for a date.
const std::regex kTime(R"(^(\d{1,2})[:.](\d{1,2})(?:$|[:.](\d{1,2})(?!\d)))");
const std::regex kDate(R"(^(\d{1,2})[-/](\d{1,2})[-/](\d{4}|\d{2})(?!\d))");

bool RealDate(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  const time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  return back.tm_year == year - 1900 && back.tm_mon == month - 1 && back.tm_mday == day;
}

std::string FieldsText(int a, char sep1, int b, char sep2, int c, int width_c) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d%c%02d%c%0*d", a, sep1, b, sep2, width_c, c);
  return text;
}

}  // namespace
}  // namespace telclock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telclock;
  using namespace telclock::fuzz;
  FuzzedDataProvider in(data, size);

  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  const bool date = (flags & 1) != 0;
  const int hours = kDifferences[(flags >> 1) & 3];
  const auto [start, plain] = ClockStart(in, flags >> 3);
  const std::string text = in.ConsumeRemainingBytesAsString();

  testing::ManualTimeSource source(start);
  LocalClock clock(source, hours);
  const std::string old_date = clock.DateText();
  clock.TimeText();
  const float seconds = clock.SecondsSinceMidnight();
  FUZZ_CHECK(seconds >= 0.0f && seconds < 86400.0f);

  // What the clock should take.
  std::smatch m;
  const std::string head = text.substr(0, date ? 11 : 9);
  bool good = std::regex_search(head, m, date ? kDate : kTime);
  int a = 0, b = 0, c = 0;
  if (good) {
    a = std::atoi(m[1].str().c_str());
    b = std::atoi(m[2].str().c_str());
    c = m[3].matched ? std::atoi(m[3].str().c_str()) : 0;
    if (date) {
      if (m[3].length() == 2) c += 1900;
      good = c >= 1980 && c <= 2099 && RealDate(c, a, b);
    } else {
      good = a <= 23 && b <= 59 && c <= 59;
    }
  }

  EndingTrap trap;
  bool taken = true;
  try {
    if (date) {
      clock.SetDate(text);
    } else {
      clock.SetTime(text);
    }
  } catch (const RunEnded&) {
    taken = false;
  }

  if (!taken) {
    // Refused: error 5 and the clock as it was.
    FUZZ_CHECK(trap.code() == err::kIllegalFunctionCall);
    FUZZ_CHECK(source.sets() == 0 && source.now_ns() == start);
    // A text of the accepted forms is refused only for a time that the
    // clock's nanoseconds cannot hold.
    FUZZ_CHECK(!good || !plain);
    return 0;
  }
  FUZZ_CHECK(good);
  FUZZ_CHECK(source.sets() == 1);
  const int64_t now = source.now_ns();
  if (date) {
    // The date as given, the time of day kept: a whole number of days moved
    // (from a start that the local time holds without reaching the ends).
    FUZZ_CHECK(clock.DateText() == FieldsText(a, '-', b, '-', c, 4));
    if (plain) FUZZ_CHECK((now - start) % kNsPerDay == 0);
  } else {
    // The time as given on the same local day, with no fraction of a second.
    FUZZ_CHECK(now % kNsPerSecond == 0);
    FUZZ_CHECK(clock.TimeText() == FieldsText(a, ':', b, ':', c, 2));
    FUZZ_CHECK(clock.DateText() == old_date);
  }
  return 0;
}
