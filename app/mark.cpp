#include "app/mark.h"

#include <algorithm>
#include <limits>

namespace telclock {

namespace {

// "0.300": nanoseconds as seconds to the millisecond, rounded down.
std::string Seconds(int64_t ns) {
  const int64_t ms = ns / 1'000'000;
  std::string frac = std::to_string(ms % 1000);
  return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

// "8.334": nanoseconds as milliseconds to the microsecond, rounded up, so
// that the figure never reads below the bound it stands for.
std::string Milliseconds(int64_t ns) {
  const int64_t us = (ns + 999) / 1'000;
  std::string frac = std::to_string(us % 1000);
  return std::to_string(us / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

// The earliest of a mark that nothing bounds from below: far enough before
// any instant for no bound to pass, near enough for the bound's figure not
// to overflow.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::min() / 4;

}  // namespace

void BracketMark(Mark& mark) {
  const MarkPass& star = mark.star;
  const MarkPass& end = mark.line_end;
  const int64_t line_ns = mark.line_end_chars * kCharacterNs;
  const int64_t latest = std::min(star.taken_ns, end.taken_ns - line_ns);
  int64_t earliest = kUnbounded;
  if (star.empty_before_ns >= 0) earliest = star.empty_before_ns;
  if (end.empty_before_ns >= 0) earliest = std::max(earliest, end.empty_before_ns - line_ns);
  if (star.more_waiting || earliest > latest) earliest = std::min(earliest, latest - kCharacterNs);
  mark.instant_ns = latest;
  mark.earliest_ns = earliest;
}

std::string MarkRefusal(const Mark& mark, bool exact) {
  const MarkPass& star = mark.star;
  if (star.empty_before_ns < 0) return "the time mark was waiting when the wait for the time line began";
  // The clock is set as if the `*` was taken as it came and its line end
  // right after it: a run held off its passes (stopped, or starved of the
  // processor) so that the `*` may have waited in the link's buffer, or a
  // line end that came later, would set it late.
  const int64_t held_ns = std::max(star.taken_ns - star.empty_before_ns, mark.longest_gap_ns);
  if (held_ns > kMostMarkLatenessNs) {
    return "the run was held off its passes for " + Seconds(held_ns) +
           " s at the time mark (more than 0.1 s)";
  }
  const int64_t late_ns = mark.line_end.taken_ns - star.taken_ns;
  if (late_ns > kMostMarkLatenessNs) {
    return "the line end came " + Seconds(late_ns) + " s after its time mark (more than 0.1 s)";
  }
  // The exact mode sets the clock by the mark's instant: only a mark whose
  // passes bracket it within the mode's promise can do that.
  if (exact && mark.BoundNs() > kMostExactBoundNs) {
    return "the time mark's instant is known only to within " + Milliseconds(mark.BoundNs()) +
           " ms (more than the exact mode's 1 ms)";
  }
  return {};
}

std::string SettingRefusal(const Mark& mark, int64_t setting_ns) {
  const int64_t held_ns = setting_ns - mark.line_end.taken_ns;
  if (held_ns <= kMostMarkLatenessNs) return {};
  return "the run was held off for " + Seconds(held_ns) +
         " s between the line end and the setting of the clock (more than 0.1 s)";
}

int64_t ClockAtMarkNs(const Mark& mark) {
  return mark.reading.utc_ns + (mark.instant_ns - mark.reading.monotonic_ns);
}

int64_t MarkOffsetNs(const Mark& mark, int64_t utc_second_ns, int64_t delay_ns) {
  return utc_second_ns + delay_ns - ClockAtMarkNs(mark);
}

}  // namespace telclock
