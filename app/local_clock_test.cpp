#include "app/local_clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "app/errors.h"
#include "testing/manual_time_source.h"
#include "testing/recording_error_trap.h"
#include "testing/scoped_zone.h"

namespace telclock {
namespace {

using testing::ManualTimeSource;
using testing::RecordingErrorTrap;
using testing::ScopedZone;
using testing::UtcNs;

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A zone with summer time that needs no zone files: US Eastern rules.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// A TZ of the test's choice and an error trap that records the code and ends
// the run, both put back afterwards.
class LocalClockTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) { zone_.Use(tz); }
  // Calls `set` on the clock; the error code, or 0 when it was accepted.
  template <typename Set>
  int16_t Try(Set set) {
    trap_.Clear();
    try {
      set();
    } catch (const RunEnded&) {
    }
    return trap_.last().value_or(0);
  }

 private:
  ScopedZone zone_{"UTC"};
  RecordingErrorTrap trap_{RecordingErrorTrap::Then::kEndRun};
};

TEST_F(LocalClockTest, SecondsSinceMidnightTruncatesToHundredths) {
  static const struct {
    int h, m, s;
    int64_t ns;  // within the second
    float expected;
  } cases[] = {
      {0, 0, 0, 0, 0.0f},
      {0, 0, 0, 9'999'999, 0.0f},
      {0, 0, 0, 10'000'000, 0.01f},
      {12, 34, 56, 789'000'000, 45296.78f},
      {23, 59, 59, 989'999'999, 86399.98f},
      {23, 59, 59, 999'999'999, 86399.99f},
  };
  for (const auto& c : cases) {
    ManualTimeSource source(UtcNs(2026, 12, 22, c.h, c.m, c.s) + c.ns);
    LocalClock clock(source);
    EXPECT_EQ(clock.SecondsSinceMidnight(), c.expected)
        << c.h << ":" << c.m << ":" << c.s << " +" << c.ns << "ns";
  }
}

// The cached day must give what the zone says at every reading: across
// midnights, both changes of summer time and jumps of the source either way.
TEST_F(LocalClockTest, SecondsSinceMidnightFollowsTheZoneAcrossChanges) {
  for (const char* zone : {"UTC", kEastern, "NPT-5:45", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}) {
    UseZone(zone);
    ManualTimeSource source(UtcNs(2026, 3, 7, 0, 0, 0));
    LocalClock clock(source);
    auto expected = [](int64_t ns) {
      const std::time_t t = static_cast<std::time_t>(ns / kNsPerSecond);
      std::tm tm{};
      localtime_r(&t, &tm);
      const int64_t hundredths = ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 100 +
                                 (ns % kNsPerSecond) / 10'000'000;
      return static_cast<float>(hundredths) / 100.0f;
    };
    // Steps of 7 min 13.37 s over 10 days take in the March change in
    // Eastern time and a midnight every day; then jumps back and forth.
    for (int i = 0; i < 2000; ++i) {
      const int64_t now = source.now_ns();
      ASSERT_EQ(clock.SecondsSinceMidnight(), expected(now)) << zone << " at " << now;
      source.Advance(433'370'000'000);
    }
    for (const int64_t jump : {int64_t{-5} * 86400 * kNsPerSecond, 3600 * kNsPerSecond, int64_t{-1}, int64_t{1},
                               240 * 86400 * kNsPerSecond, 899 * kNsPerSecond}) {
      source.Advance(jump);
      const int64_t now = source.now_ns();
      ASSERT_EQ(clock.SecondsSinceMidnight(), expected(now)) << zone << " after " << jump;
    }
  }
}

TEST_F(LocalClockTest, TextsRoundToTheNearestSecondWithinTheDay) {
  static const struct {
    int64_t ns;
    const char* date;
    const char* time;
  } cases[] = {
      {UtcNs(2026, 12, 22, 17, 26, 0), "12-22-2026", "17:26:00"},
      {UtcNs(2026, 12, 22, 12, 34, 56, 49), "12-22-2026", "12:34:56"},
      {UtcNs(2026, 12, 22, 12, 34, 56, 50), "12-22-2026", "12:34:57"},
      {UtcNs(2026, 12, 22, 12, 59, 59, 50), "12-22-2026", "13:00:00"},
      {UtcNs(2028, 2, 29, 9, 5, 7, 99), "02-29-2028", "09:05:08"},
      {UtcNs(2024, 12, 31, 23, 59, 59, 49), "12-31-2024", "23:59:59"},
      // The last half second of a day stays in that day: never 24:00:00.
      {UtcNs(2024, 12, 31, 23, 59, 59, 50), "12-31-2024", "23:59:59"},
      {UtcNs(2024, 12, 31, 23, 59, 59, 99), "12-31-2024", "23:59:59"},
      {UtcNs(1980, 1, 1, 0, 0, 0), "01-01-1980", "00:00:00"},
  };
  for (const auto& c : cases) {
    ManualTimeSource source(c.ns);
    LocalClock clock(source);
    EXPECT_EQ(clock.DateText(), c.date) << c.ns;
    EXPECT_EQ(clock.TimeText(), c.time) << c.ns;
  }
}

TEST_F(LocalClockTest, SetTimeAcceptsTimesOfDayAndRefusesTheRest) {
  static const struct {
    const char* text;
    const char* expected;  // nullptr: refused with error 5
  } cases[] = {
      {"12:34:56", "12:34:56"},
      {"1:2:3", "01:02:03"},
      {"12.34.56", "12:34:56"},
      {"12.34:5", "12:34:05"},
      {"12:34", "12:34:00"},
      {"0:0", "00:00:00"},
      {"23:59:59", "23:59:59"},
      {"12:34:56xyz", "12:34:56"},
      {"12:34:5x", "12:34:05"},
      {"12:34:56:78", "12:34:56"},
      {"12:34:56\r", "12:34:56"},
      {"", nullptr},
      {"12", nullptr},
      {"12:", nullptr},
      {"12:34:", nullptr},
      {"00::", nullptr},
      {"12::34", nullptr},
      {"24:00:00", nullptr},
      {"12:60", nullptr},
      {"12:34:60", nullptr},
      {"-1:00", nullptr},
      {" 12:34", nullptr},
      {"x12:34", nullptr},
      {"12-34", nullptr},
      {"12:3x:56", nullptr},
      {"12:34 ", nullptr},
      {"123:45", nullptr},
      {"12:345", nullptr},
      {"12:34:567", nullptr},
      {"100:00:00", nullptr},
  };
  const int64_t start = UtcNs(2026, 12, 22, 17, 26, 0, 37);
  for (const auto& c : cases) {
    ManualTimeSource source(start);
    LocalClock clock(source);
    const int16_t error = Try([&] { clock.SetTime(c.text); });
    if (c.expected != nullptr) {
      EXPECT_EQ(error, 0) << c.text;
      EXPECT_EQ(clock.TimeText(), c.expected) << c.text;
      EXPECT_EQ(clock.DateText(), "12-22-2026") << c.text;
      EXPECT_EQ(source.now_ns() % kNsPerSecond, 0) << c.text;
    } else {
      EXPECT_EQ(error, err::kIllegalFunctionCall) << c.text;
      EXPECT_EQ(source.sets(), 0) << c.text;
      EXPECT_EQ(source.now_ns(), start) << c.text;
    }
  }
}

TEST_F(LocalClockTest, SetDateAcceptsCalendarDatesOf1980To2099) {
  static const struct {
    const char* text;
    const char* expected;  // nullptr: refused with error 5
  } cases[] = {
      {"12-22-2026", "12-22-2026"},
      {"1/2/2026", "01-02-2026"},
      {"12/22-2026", "12-22-2026"},
      {"12-22-80", "12-22-1980"},
      {"02-29-96", "02-29-1996"},
      {"02-29-2000", "02-29-2000"},
      {"02-29-2028", "02-29-2028"},
      {"01-01-1980", "01-01-1980"},
      {"12-31-2099", "12-31-2099"},
      {"12-22-2026xyz", "12-22-2026"},
      {"12-22-26", nullptr},  // 1926
      {"12-31-1979", nullptr},
      {"01-01-2100", nullptr},
      {"02-29-2027", nullptr},
      {"02-29-2100", nullptr},
      {"02-30-2028", nullptr},
      {"04-31-2026", nullptr},
      {"13-01-2026", nullptr},
      {"00-10-2026", nullptr},
      {"01-00-1993", nullptr},
      {"01--5-1993", nullptr},
      {"01--15-1993", nullptr},
      {"1-1-1", nullptr},
      {"1-1-202", nullptr},
      {"1-1-20261", nullptr},
      {"12.22.2026", nullptr},
      {"12-22", nullptr},
      {"12-22-", nullptr},
      {"", nullptr},
      {"x-1-2026", nullptr},
      {"123-1-2026", nullptr},
      {" 1-1-2026", nullptr},
  };
  const int64_t start = UtcNs(2000, 6, 15, 10, 20, 30, 37);
  for (const auto& c : cases) {
    ManualTimeSource source(start);
    LocalClock clock(source);
    const float time_of_day = clock.SecondsSinceMidnight();
    const int16_t error = Try([&] { clock.SetDate(c.text); });
    if (c.expected != nullptr) {
      EXPECT_EQ(error, 0) << c.text;
      EXPECT_EQ(clock.DateText(), c.expected) << c.text;
      EXPECT_EQ(clock.SecondsSinceMidnight(), time_of_day) << c.text;
    } else {
      EXPECT_EQ(error, err::kIllegalFunctionCall) << c.text;
      EXPECT_EQ(source.sets(), 0) << c.text;
      EXPECT_EQ(source.now_ns(), start) << c.text;
    }
  }
}

// The zone decides the offset of the day that is set, not the day it was.
TEST_F(LocalClockTest, SettingKeepsTheWallClockAcrossSummerTime) {
  UseZone(kEastern);
  ManualTimeSource source(UtcNs(2026, 1, 15, 17, 0, 0));  // 12:00 EST
  LocalClock clock(source);
  ASSERT_EQ(clock.TimeText(), "12:00:00");
  ASSERT_EQ(Try([&] { clock.SetDate("07-04-2026"); }), 0);
  EXPECT_EQ(clock.TimeText(), "12:00:00");
  EXPECT_EQ(source.now_ns(), UtcNs(2026, 7, 4, 16, 0, 0));  // 12:00 EDT
  ASSERT_EQ(Try([&] { clock.SetTime("23:30"); }), 0);
  EXPECT_EQ(source.now_ns(), UtcNs(2026, 7, 5, 3, 30, 0));
  EXPECT_EQ(clock.DateText(), "07-04-2026");
}

TEST_F(LocalClockTest, ARefusalOfTheSourceIsRaisedWithItsCode) {
  for (const int code : {err::kPermissionDenied, err::kPathFileAccess}) {
    const int64_t start = UtcNs(2026, 12, 22, 17, 26, 0);
    ManualTimeSource source(start);
    source.RefuseSetsWith(code);
    LocalClock clock(source);
    EXPECT_EQ(Try([&] { clock.SetTime("08:00:00"); }), code);
    EXPECT_EQ(Try([&] { clock.SetDate("01-01-2000"); }), code);
    EXPECT_EQ(source.now_ns(), start);
  }
}

// The virtual clock holds its sum at the largest count; the readings there
// are right, and the cached day's end does not wrap round past it.
TEST_F(LocalClockTest, ReadsTheLargestCountASourceCanGive) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();  // 2262-04-11 23:47:16.85 UTC
  ManualTimeSource source(kLargest - 1000 * kNsPerSecond);
  LocalClock clock(source);
  EXPECT_EQ(clock.SecondsSinceMidnight(), 84636.85f);
  source.Advance(1000 * kNsPerSecond);
  EXPECT_EQ(clock.SecondsSinceMidnight(), 85636.85f);
  EXPECT_EQ(clock.SecondsSinceMidnight(), 85636.85f);
  EXPECT_EQ(clock.TimeText(), "23:47:17");
  EXPECT_EQ(clock.DateText(), "04-11-2262");
}

}  // namespace
}  // namespace telclock
