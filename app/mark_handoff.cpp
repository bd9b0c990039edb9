#include "app/mark_handoff.h"

#include "app/local_clock.h"
#include "app/service_line.h"

namespace telclock {

int SampleLeap(const LeapNotice& notice, int64_t utc_ns) {
  constexpr int64_t kNsPerDay = int64_t{86'400} * 1'000'000'000;
  if (notice.direction == 0 || !notice.this_month) return 0;
  // The last day of a month is the one whose next day is a first: "MM-01-YYYY".
  if (LocalDateText(utc_ns + kNsPerDay).substr(3, 2) != "01") return 0;
  return notice.direction > 0 ? 1 : 2;
}

}  // namespace telclock
