/*
 * Checks the conversions between calendar dates, epoch seconds and the time code text, and the
 * parsing of a start time. EpochSecondsFromCivil feeds both FormatTimeCode and
 * CivilFromEpochSeconds, so a wrong epoch value shows up in the text as well as in the fields
 * converted back. The tests share no state and can run in any order.
 */
#include "tools/modemsim/calendar.h"

#include <gtest/gtest.h>

namespace modemsim {
namespace {

TEST(TimeCodeTest, NamesTheDayAndTheSecond) {
  static const struct {
    CivilTime time;
    const char* code;
  } cases[] = {
      {{2026, 12, 22, 17, 26, 1}, "61396 356 172601 UTC"},
      {{1993, 1, 1, 0, 0, 0}, "48988 001 000000 UTC"},
      {{1993, 12, 31, 23, 0, 0}, "49352 365 230000 UTC"},
      {{1994, 2, 1, 12, 34, 56}, "49384 032 123456 UTC"},
      {{1994, 12, 31, 20, 0, 0}, "49717 365 200000 UTC"},
      {{2024, 2, 29, 9, 5, 7}, "60369 060 090507 UTC"},   // leap day
      {{2024, 12, 31, 23, 59, 59}, "60675 366 235959 UTC"},  // last day of a leap year
      {{2000, 3, 1, 0, 0, 0}, "51604 061 000000 UTC"},    // 2000 is a leap year
      {{2100, 3, 1, 0, 0, 0}, "88128 060 000000 UTC"},    // 2100 is not
      {{1970, 1, 1, 0, 0, 0}, "40587 001 000000 UTC"},
      {{1858, 11, 17, 0, 0, 0}, "00000 321 000000 UTC"},  // MJD 0
  };
  for (const auto& c : cases) {
    int64_t s = EpochSecondsFromCivil(c.time);
    EXPECT_EQ(FormatTimeCode(s), c.code) << c.code;
    CivilTime back = CivilFromEpochSeconds(s);
    EXPECT_EQ(back.year, c.time.year) << c.code;
    EXPECT_EQ(back.month, c.time.month) << c.code;
    EXPECT_EQ(back.day, c.time.day) << c.code;
    // The time of day is compared as one count of seconds: 17:26:01 gives 17 * 3600 + 26 * 60 + 1
    // = 62761 on both sides.
    EXPECT_EQ(back.hour * 3600 + back.minute * 60 + back.second,
              c.time.hour * 3600 + c.time.minute * 60 + c.time.second)
        << c.code;
  }
}

// The day number and the day of the year must step in the same second, 48988 001 becoming 48989
// 002, with no second that mixes old and new.
TEST(TimeCodeTest, DayChangesExactlyAtMidnight) {
  int64_t midnight = EpochSecondsFromCivil({1993, 1, 2, 0, 0, 0});
  EXPECT_EQ(FormatTimeCode(midnight - 1), "48988 001 235959 UTC");
  EXPECT_EQ(FormatTimeCode(midnight), "48989 002 000000 UTC");
}

// The limits are those of a day number that fits five digits, 0 to 99999, so the first and last
// good dates sit one second from a refused one.
TEST(StartTimeTest, AcceptsRealDatesOnly) {
  static const struct {
    const char* text;
    bool good;
  } cases[] = {
      {"2026-12-22 17:26:01", true},
      {"2026-12-22T17:26:01", true},
      {"1993-01-01 00:00:00", true},
      {"2024-02-29 23:59:59", true},
      {"1858-11-17 00:00:00", true},
      {"2132-08-31 23:59:59", true},
      {"1858-11-16 23:59:59", false},  // MJD below 0
      {"2132-09-01 00:00:00", false},  // MJD of six digits
      {"2023-02-29 00:00:00", false},
      {"1993-13-01 00:00:00", false},
      {"1993-00-10 00:00:00", false},
      {"1993-04-31 00:00:00", false},
      {"1993-01-01 24:00:00", false},
      {"1993-01-01 12:60:00", false},
      {"1993-01-01 12:00:60", false},
      {"1993-1-1 0:0:0", false},
      {"1993-01-01", false},
      {"1993-01-01 00:00:00Z", false},
      {"1993/01/01 00:00:00", false},
      {"199a-01-01 00:00:00", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> s = ParseStartTime(c.text);
    EXPECT_EQ(s.has_value(), c.good) << c.text;
  }
  // The table only tells accepted from refused, so the value is checked here. An empty optional
  // never equals a number, so a refusal fails too.
  EXPECT_EQ(ParseStartTime("2026-12-22 17:26:01"),
            EpochSecondsFromCivil({2026, 12, 22, 17, 26, 1}));
}

}  // namespace
}  // namespace modemsim
