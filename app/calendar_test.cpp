/*
 * Runs the calendar arithmetic over tables of arguments and expected results, and prints a row's
 * arguments beside a mismatch so that the failing row can be found.
 */
#include "app/calendar.h"

#include <gtest/gtest.h>

#include <limits>

namespace telclock {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Times before 1970 and negative differences are where truncating division
// and wrapping sums go wrong.
TEST(CalendarTest, FloorDivisionRoundsDownOnEitherSide) {
  // For -7 and 2 plain division gives -3, remainder -1; the signs differ, so the quotient drops to
  // -4 and the remainder becomes -1 + 2 = 1.
  static const struct {
    int64_t a, b, quotient, remainder;
  } cases[] = {
      {7, 2, 3, 1},         {-7, 2, -4, 1},   {7, -2, -4, -1}, {-7, -2, 3, -1},
      {-86'400, 86'400, -1, 0}, {-1, 86'400, -1, 86'399}, {0, 5, 0, 0},
      {kMin, 86'400, -106'751'991'167'301, 30'592},  // the day's product leaves the range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloorDiv(c.a, c.b), c.quotient) << c.a << " / " << c.b;
    EXPECT_EQ(FloorMod(c.a, c.b), c.remainder) << c.a << " mod " << c.b;
  }
}

TEST(CalendarTest, SaturatedSumHoldsAtTheEnds) {
  // Only operands of the same sign can overflow, so kMin + kMax is exactly -1.
  static const struct {
    int64_t a, b, sum;
  } cases[] = {
      {1, 2, 3}, {kMax, -1, kMax - 1}, {kMax, 1, kMax}, {kMax, kMax, kMax},
      {kMin, -1, kMin}, {kMin, kMax, -1}, {-5, kMin, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatedSum(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(CalendarTest, LeapYears) {
  // -100 % 400 is -100, not 0, so the century exception holds below zero too.
  static const struct {
    int64_t year;
    bool leap;
  } cases[] = {{1993, false}, {1996, true}, {1900, false}, {2000, true},
               {2100, false}, {2400, true}, {0, true},      {-4, true}, {-100, false}};
  for (const auto& c : cases) EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
}

}  // namespace
}  // namespace telclock
