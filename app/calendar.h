// The arithmetic that the programs' clock, time code and clock sources share:
// division that rounds down, sums that hold at the ends of the range, and the
// Gregorian leap-year rule.
#pragma once

#include <cstdint>
#include <limits>

namespace telclock {

// a / b rounded towards minus infinity (b != 0), and the remainder that goes
// with it, which has the sign of b: FloorMod(-1, 86400) is 86399. Both hold
// for every a (the remainder is not taken from the product, which can leave
// the range).
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// a + b, held at the ends of the range instead of wrapping round: a source
// may read the largest count, and a time shifted from it reads the same
// count then.
constexpr int64_t SaturatedSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The proleptic Gregorian calendar's rule.
constexpr bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

}  // namespace telclock
