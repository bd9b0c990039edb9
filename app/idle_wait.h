// The gap between two passes of a polling loop that found nothing to do: the
// loops keep every test of the time of day, the stop request, the keyboard and
// the link as they are, and only the time between two idle passes is spent
// here, asleep, instead of in a spin. The real wait sleeps in the kernel; a
// test's fake moves its own clock instead.
#pragma once

#include <cstdint>

namespace telclock {

class IdleWait {
 public:
  // The longest sleep between two passes: a deadline or a key is noticed at
  // most this late.
  static constexpr int64_t kSliceNs = 2'000'000;

  virtual ~IdleWait() = default;

  // Sleeps for at most `most_ns` (at most kSliceNs are ever asked for), or
  // until a character may have arrived on the link, a key on the keyboard,
  // or a stop signal. Returns at once when a stop is already requested.
  virtual void WaitForInput(int64_t most_ns) = 0;
  // The same, woken only by a stop signal: for a pause, which reads neither
  // the link nor the keyboard, so that their input cannot keep waking it.
  virtual void Sleep(int64_t most_ns) = 0;
};

// How long the idle wait after a pass at `now` may sleep, for a loop that ends
// once the time of day reaches `deadline`: the slice, or what is left when the
// deadline is nearer. The time of day moves in hundredths, so a deadline less
// than a millisecond ahead (or one already reached that a wait must pass)
// differs from the reading by no more than its rounding: the loop ends at the
// clock's next hundredth, whose moment no reading tells, and the sleep is the
// slice.
inline int64_t IdleNsBefore(float now, float deadline) {
  constexpr float kNsPerSecond = 1e9f;
  constexpr float kSliceSeconds = static_cast<float>(IdleWait::kSliceNs) / kNsPerSecond;
  constexpr float kLeastSeconds = 0.001f;
  const float left = deadline - now;
  if (!(left >= kLeastSeconds) || left >= kSliceSeconds) return IdleWait::kSliceNs;
  return static_cast<int64_t>(left * kNsPerSecond);
}

}  // namespace telclock
