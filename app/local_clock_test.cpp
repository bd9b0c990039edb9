#include "app/local_clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "app/errors.h"
#include "app/report.h"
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

// A TZ of the test's choice (which must make no difference) and an error trap
// that records the code and ends the run, both put back afterwards.
class LocalClockTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) { zone_.Use(tz); }
  // Calls `set` on the clock; the error code, or 0 when it was accepted.
  template <typename Set>
  int16_t Try(Set set) {
    trap_.Clear();
    ResetReport();  // each setting is a run's own, its step included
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

// Local time is UTC plus the difference, across midnight either way, with
// no summer time whatever TZ says: each reading is the instant's own.
TEST_F(LocalClockTest, ReadsUtcPlusTheDifferenceWhateverTheZone) {
  static const struct {
    int64_t utc_ns;
    int hours;
    float seconds;
    const char* date;
    const char* time;
  } cases[] = {
      {UtcNs(2026, 7, 1, 12, 0, 0), 0, 43200.0f, "07-01-2026", "12:00:00"},
      {UtcNs(2026, 7, 1, 12, 0, 0), 1, 46800.0f, "07-01-2026", "13:00:00"},
      {UtcNs(2026, 7, 1, 12, 0, 0), -5, 25200.0f, "07-01-2026", "07:00:00"},
      {UtcNs(2026, 1, 15, 12, 0, 0), -5, 25200.0f, "01-15-2026", "07:00:00"},
      {UtcNs(2026, 7, 1, 23, 30, 0, 25), 1, 1800.25f, "07-02-2026", "00:30:00"},
      {UtcNs(2026, 7, 1, 0, 30, 0), -1, 84600.0f, "06-30-2026", "23:30:00"},
      {UtcNs(2024, 12, 31, 23, 0, 0), 1, 0.0f, "01-01-2025", "00:00:00"},
      {UtcNs(2025, 1, 1, 4, 59, 59, 99), -5, 86399.99f, "12-31-2024", "23:59:59"},
      {UtcNs(2028, 2, 28, 23, 0, 0), 1, 0.0f, "02-29-2028", "00:00:00"},
      {UtcNs(2026, 7, 1, 12, 0, 0), 24, 43200.0f, "07-02-2026", "12:00:00"},
      {UtcNs(2026, 7, 1, 12, 0, 0), -24, 43200.0f, "06-30-2026", "12:00:00"},
      {UtcNs(2026, 3, 29, 0, 59, 59), 1, 7199.0f, "03-29-2026", "01:59:59"},
      {UtcNs(2026, 3, 29, 1, 0, 0), 1, 7200.0f, "03-29-2026", "02:00:00"},
  };
  for (const char* zone : {"UTC", kEastern, "Europe/Berlin", "NPT-5:45"}) {
    UseZone(zone);
    for (const auto& c : cases) {
      ManualTimeSource source(c.utc_ns);
      LocalClock clock(source);
      clock.UseDifference(c.hours);
      const std::string what = std::string(zone) + " " + c.date + " " + c.time;
      EXPECT_EQ(clock.SecondsSinceMidnight(), c.seconds) << what;
      EXPECT_EQ(clock.DateText(), c.date) << what;
      EXPECT_EQ(clock.TimeText(), c.time) << what;
    }
  }
}

// The day stays right over a run of readings that cross midnights and jumps
// of the source either way.
TEST_F(LocalClockTest, SecondsSinceMidnightFollowsTheSourceAcrossDays) {
  for (const int hours : {-24, -5, 0, 1, 13}) {
    const int64_t start = UtcNs(2026, 3, 7, 0, 0, 0);
    ManualTimeSource source(start);
    LocalClock clock(source, hours);
    auto expected = [&](int64_t ns) {
      int64_t in_day = (ns - start + int64_t{hours} * 3600 * kNsPerSecond) % (86400 * kNsPerSecond);
      if (in_day < 0) in_day += 86400 * kNsPerSecond;
      return static_cast<float>(in_day / 10'000'000) / 100.0f;
    };
    for (int i = 0; i < 2000; ++i) {
      const int64_t now = source.now_ns();
      ASSERT_EQ(clock.SecondsSinceMidnight(), expected(now)) << hours << " at " << now;
      source.Advance(433'370'000'000);
    }
    for (const int64_t jump : {int64_t{-5} * 86400 * kNsPerSecond, 3600 * kNsPerSecond, int64_t{-1},
                               int64_t{1}, 240 * 86400 * kNsPerSecond, 899 * kNsPerSecond}) {
      source.Advance(jump);
      const int64_t now = source.now_ns();
      ASSERT_EQ(clock.SecondsSinceMidnight(), expected(now)) << hours << " after " << jump;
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

// A time and a date set at a difference are that local time exactly: UTC is
// the set value less the difference, in every season, whatever TZ says, and
// the local day is the one that goes on or is set.
TEST_F(LocalClockTest, SettingIsLocalTimeAtTheDifference) {
  static const struct {
    int64_t start;
    int hours;
    const char* time;  // nullptr: the time is not set
    const char* date;  // nullptr: the date is not set
    int64_t expected;
  } cases[] = {
      {UtcNs(2026, 7, 1, 9, 8, 7, 65), 1, "12:00:00", nullptr, UtcNs(2026, 7, 1, 11, 0, 0)},
      {UtcNs(2026, 1, 1, 9, 8, 7, 65), 1, "12:00:00", nullptr, UtcNs(2026, 1, 1, 11, 0, 0)},
      {UtcNs(2026, 7, 4, 9, 0, 0), -5, "12:00:00", nullptr, UtcNs(2026, 7, 4, 17, 0, 0)},
      // Late on 1 July UTC it is 2 July at +1: the time goes on that day.
      {UtcNs(2026, 7, 1, 23, 30, 0), 1, "23:59:00", nullptr, UtcNs(2026, 7, 2, 22, 59, 0)},
      {UtcNs(2026, 7, 1, 2, 0, 0), -5, "00:00:00", nullptr, UtcNs(2026, 6, 30, 5, 0, 0)},
      // A date keeps the time of day, sub-seconds included, and no summer
      // time moves it: 12:00 at -5 is 17:00 UTC in January and in July.
      {UtcNs(2026, 1, 15, 17, 0, 0, 37), -5, nullptr, "07-04-2026", UtcNs(2026, 7, 4, 17, 0, 0, 37)},
      {UtcNs(2026, 1, 15, 23, 30, 0), 1, nullptr, "03-29-2026", UtcNs(2026, 3, 28, 23, 30, 0)},
      {UtcNs(2026, 1, 15, 12, 0, 0), 0, "01:02:03", "12-31-2099", UtcNs(2099, 12, 31, 1, 2, 3)},
      {UtcNs(2026, 1, 15, 12, 0, 0), 24, "00:00:00", "01-01-1980", UtcNs(1979, 12, 31, 0, 0, 0)},
  };
  for (const char* zone : {"UTC", kEastern, "Europe/Berlin"}) {
    UseZone(zone);
    for (const auto& c : cases) {
      ManualTimeSource source(c.start);
      LocalClock clock(source, c.hours);
      const std::string what = std::string(zone) + " " + std::to_string(c.hours) + " " +
                               (c.time ? c.time : "-") + " " + (c.date ? c.date : "-");
      if (c.time) {
        EXPECT_EQ(Try([&] { clock.SetTime(c.time); }), 0) << what;
      }
      if (c.date) {
        EXPECT_EQ(Try([&] { clock.SetDate(c.date); }), 0) << what;
      }
      EXPECT_EQ(source.now_ns(), c.expected) << what;
      if (c.time) {
        EXPECT_EQ(clock.TimeText(), c.time) << what;
      }
      if (c.date) {
        EXPECT_EQ(clock.DateText(), c.date) << what;
      }
    }
  }
}

// The time and the date together are one set of the source, to the local
// time they name; the refusals come in SetTime's and then SetDate's order: a
// bad time sets nothing, a bad date sets the time alone and is then refused.
TEST_F(LocalClockTest, SetTimeAndDateIsOneStep) {
  const int64_t start = UtcNs(2026, 1, 15, 12, 0, 0, 37);
  static const struct {
    int hours;
    const char* time;
    const char* date;
    int16_t error;
    std::optional<int64_t> expected;  // nothing: unchanged
  } cases[] = {
      {0, "01:02:03", "12-31-2099", 0, UtcNs(2099, 12, 31, 1, 2, 3)},
      {-5, "12:00:00", "07-04-2026", 0, UtcNs(2026, 7, 4, 17, 0, 0)},
      {24, "00:00:00", "01-01-1980", 0, UtcNs(1979, 12, 31, 0, 0, 0)},
      {2, "01:00:00", "03-01-2028", 0, UtcNs(2028, 2, 29, 23, 0, 0)},
      // A refused time: nothing set, whatever the date.
      {0, "24:00:00", "01-01-2000", 5, std::nullopt},
      {0, "12:3x:56", "13-01-2000", 5, std::nullopt},
      // A refused date: the time alone, on the local day that goes on.
      {0, "08:00:00", "01-00-1993", 5, UtcNs(2026, 1, 15, 8, 0, 0)},
      {-5, "22:00:00", "02-30-2026", 5, UtcNs(2026, 1, 16, 3, 0, 0)},
      {0, "08:00:00", "01-01-2100", 5, UtcNs(2026, 1, 15, 8, 0, 0)},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.hours) + " " + c.time + " " + c.date;
    ManualTimeSource source(start);
    LocalClock clock(source, c.hours);
    EXPECT_EQ(Try([&] { clock.SetTimeAndDate(c.time, c.date); }), c.error) << what;
    EXPECT_EQ(source.sets(), c.expected ? 1 : 0) << what;
    EXPECT_EQ(source.now_ns(), c.expected.value_or(start)) << what;
  }
  // The source's refusal, before the time or after it: its code, unchanged.
  for (const int code : {err::kPermissionDenied, err::kPathFileAccess}) {
    for (const char* date : {"01-01-2000", "00-00-2000"}) {
      ManualTimeSource source(start);
      source.RefuseSetsWith(code);
      LocalClock clock(source);
      EXPECT_EQ(Try([&] { clock.SetTimeAndDate("08:00:00", date); }), code) << date;
      EXPECT_EQ(source.now_ns(), start) << date;
    }
  }
}

// A step moves the source by the offset, whatever its difference, and the
// report takes it as the clock's step; a refusal is raised with its code and
// changes nothing, and an offset that no time can hold is error 5.
TEST_F(LocalClockTest, StepByMovesTheSourceByTheOffset) {
  const int64_t start = UtcNs(2026, 1, 15, 12, 0, 0, 37);
  for (const int64_t offset : {int64_t{8'333'333}, int64_t{-3'000'000'000}, int64_t{0}}) {
    ManualTimeSource source(start);
    LocalClock clock(source, -5);
    EXPECT_EQ(Try([&] { EXPECT_TRUE(clock.StepBy(offset)); }), 0) << offset;
    EXPECT_EQ(source.steps(), 1) << offset;
    EXPECT_EQ(source.now_ns(), start + offset) << offset;
    EXPECT_TRUE(Report().clock_set);
    EXPECT_EQ(Report().step_ns, offset);
    EXPECT_EQ(Report().set_utc_ns, start + offset);
  }
  for (const int code : {err::kPermissionDenied, err::kPathFileAccess}) {
    ManualTimeSource source(start);
    source.RefuseSetsWith(code);
    LocalClock clock(source);
    EXPECT_EQ(Try([&] { clock.StepBy(1); }), code);
    EXPECT_EQ(source.now_ns(), start);
    EXPECT_FALSE(Report().clock_set);
  }
  ManualTimeSource source(start);
  LocalClock clock(source);
  EXPECT_EQ(Try([&] { clock.StepBy(std::numeric_limits<int64_t>::max()); }),
            err::kIllegalFunctionCall);
  EXPECT_EQ(source.steps(), 0);
  ResetReport();
}

// A clock that read near the bottom of its range, set to a date of this
// century: the report's step is held at the range's end, never wrapped.
TEST_F(LocalClockTest, AStepBeyondTheRangeIsHeldAtItsEnd) {
  ManualTimeSource source(std::numeric_limits<int64_t>::min() + 1000 * kNsPerSecond);
  LocalClock clock(source);
  EXPECT_EQ(Try([&] { clock.SetTimeAndDate("12:00:00", "01-03-2027"); }), 0);
  EXPECT_EQ(source.now_ns(), UtcNs(2027, 1, 3, 12, 0, 0));
  EXPECT_EQ(Report().step_ns, std::numeric_limits<int64_t>::max());
  ResetReport();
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
