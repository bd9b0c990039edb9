#include "app/mark.h"

namespace telclock {

void BracketMark(Mark& mark) {
  mark.instant_ns = mark.star.taken_ns;
  mark.earliest_ns =
      mark.star.empty_before_ns >= 0 ? mark.star.empty_before_ns : mark.star.taken_ns;
}

int64_t ClockAtMarkNs(const Mark& mark) {
  return mark.reading.utc_ns + (mark.instant_ns - mark.reading.monotonic_ns);
}

int64_t MarkOffsetNs(const Mark& mark, int64_t utc_second_ns, int64_t delay_ns) {
  return utc_second_ns + delay_ns - ClockAtMarkNs(mark);
}

}  // namespace telclock
