/*
 * Calendar fields go through timegm, which ignores the machine's time zone, so tests get the same
 * instants everywhere.
 */
#include "testing/manual_time_source.h"

#include <ctime>

namespace telclock::testing {

int64_t UtcNs(int year, int month, int day, int hour, int minute, int second, int hundredths) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const int64_t seconds = static_cast<int64_t>(timegm(&tm));
  // A hundredth is 10'000'000 ns, so 50 add half a second.
  return seconds * 1'000'000'000 + static_cast<int64_t>(hundredths) * 10'000'000;
}

int64_t LocalNoonNs() { return UtcNs(2024, 3, 1, 12, 0, 0); }

}  // namespace telclock::testing
