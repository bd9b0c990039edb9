// The gap between two passes of a polling loop that found nothing to do: the
// loops keep every test of the time of day, the stop request, the keyboard and
// the link as they are, and only the time between two idle passes is spent
// here, asleep, instead of in a spin. The real wait sleeps in the kernel; a
// test's fake moves its own clock instead.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace telclock {

class IdleWait {
 public:
  // The longest sleep between two passes: a loop looks at the time of day
  // (and a mark wait at the link) at least this often even when nothing
  // comes, so that a step of the clock by another program, or a run held
  // off its passes, is seen within it.
  static constexpr int64_t kMostSleepNs = 50'000'000;
  // The sleep of a pass whose next reading of the time of day may show the
  // loop's end: the clock shows hundredths, and no reading tells when the
  // next one begins, so the last hundredth before the end is looked at in
  // slices of this.
  static constexpr int64_t kSliceNs = 2'000'000;

  virtual ~IdleWait() = default;

  // Sleeps for at most `most_ns`, or until a character may have arrived on
  // the link, a key on the keyboard (or a key held back is due), or a stop
  // signal. Returns at once when a stop is already requested.
  virtual void WaitForInput(int64_t most_ns) = 0;
  // The same, woken only by a stop signal: for a pause, which reads neither
  // the link nor the keyboard, so that their input cannot keep waking it.
  virtual void Sleep(int64_t most_ns) = 0;
};

// Whether a loop on the time of day ends once the reading reaches its
// deadline (a pause) or once it passes it (a wait for a text).
enum class LoopEnd { kReached, kPassed };

// How long the idle wait after a pass that read the time of day `now` may
// sleep, for a loop that ends at `deadline` (`end`): until the start of the
// last hundredth before the first reading that ends the loop, at most
// kMostSleepNs; within that last hundredth, kSliceNs. The loop then ends
// within a slice of the hundredth that ends it, as a loop that looked at the
// clock without a pause would. A deadline beyond the day's last reading
// (86399.99) ends the loop at midnight, when the time of day falls back; a
// deadline that is no number never ends it on time.
inline int64_t IdleNsBefore(float now, float deadline, LoopEnd end = LoopEnd::kPassed) {
  constexpr int64_t kNsPerHundredth = 10'000'000;
  constexpr int64_t kMidnight = 8'640'000;  // in hundredths: the reading after 86399.99
  if (std::isnan(deadline)) return IdleWait::kMostSleepNs;
  const auto reading = static_cast<int64_t>(std::llround(static_cast<double>(now) * 100.0));
  // The first hundredth whose reading (as the clock gives it) ends the loop.
  const auto ends = [&](int64_t k) {
    const float shown = static_cast<float>(k) / 100.0f;
    return end == LoopEnd::kReached ? shown >= deadline : shown > deadline;
  };
  int64_t first = kMidnight;
  if (deadline < static_cast<float>(kMidnight) / 100.0f) {
    first = std::max(reading + 1, static_cast<int64_t>(std::floor(deadline * 100.0)) - 1);
    while (first < kMidnight && !ends(first)) ++first;
  }
  const int64_t whole = first - reading - 1;  // hundredths that surely pass first
  if (whole <= 0) return IdleWait::kSliceNs;
  return whole >= IdleWait::kMostSleepNs / kNsPerHundredth ? IdleWait::kMostSleepNs
                                                           : whole * kNsPerHundredth;
}

}  // namespace telclock
