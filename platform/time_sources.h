// Where the programs' clock comes from on Linux: the system clock, or the
// virtual clock of a file (platform/clock_file.h) so that the programs can be
// tried without root.
#pragma once

#include <sys/timex.h>

#include <cstdint>
#include <memory>

#include "app/local_clock.h"

namespace telclock::platform {

// CLOCK_REALTIME in nanoseconds.
int64_t SystemNowNs();

// Whether `capability` is in this process's effective set. A kernel that
// cannot say counts as yes: the call that needs it decides then.
bool HasCapability(int capability);

// The request of clock_adjtime that steps the clock by `offset_ns`:
// ADJ_SETOFFSET in nanoseconds, whole seconds rounded down, so that the
// nanoseconds lie in 0 to 999999999 as the kernel requires.
timex StepRequest(int64_t offset_ns);

// CLOCK_REALTIME. Setting it needs CAP_SYS_TIME.
class SystemTimeSource : public TimeSource {
 public:
  int64_t NowNs() override;
  int64_t MonotonicNs() override;
  ClockReading ReadWithMonotonic() override;
  // A refusal for want of the right (EPERM) is err::kPermissionDenied, any
  // other refusal err::kIllegalFunctionCall; the clock is then unchanged.
  int Set(int64_t ns) override;
  // clock_adjtime(ADJ_SETOFFSET): the kernel adds the offset to the clock as
  // it is at the call. Refusals as Set's.
  int Step(int64_t offset_ns) override;
  // err::kPermissionDenied unless the kernel grants this process the right
  // to set the clock (CAP_SYS_TIME over the real clock, not a user
  // namespace's), asked with a call that sets nothing.
  int CheckSettable() override;
};

// The virtual clock of $TELCLOCK_CLOCK_FILE when it is set to a path, else
// the system clock. An empty value counts as unset, and so does any value
// when the program runs with privileges its caller lacks (CallersSetting).
std::unique_ptr<TimeSource> TimeSourceFromEnvironment();

}  // namespace telclock::platform
