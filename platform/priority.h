// The run's scheduling priority. The run is one polling loop that never
// sleeps, and how exactly it sets the clock depends on its being on a
// processor the moment the line end after the mark arrives: on a busy machine
// a loop at the ordinary priority can be kept off it for milliseconds just
// then.
#pragma once

namespace telclock::platform {

enum class PriorityRaise {
  kRaised,        // nice -20 and the short slice
  kNotPermitted,  // no privilege for it (EACCES, EPERM): nothing was changed
};

// The nice value and the scheduler slice asked for.
inline constexpr int kRaisedNice = -20;
inline constexpr unsigned long long kRaisedSliceNs = 100'000;

// Raises the calling process, when it holds the privilege (root or
// CAP_SYS_NICE), to nice -20 and asks the fair scheduler for a short slice
// (100 us), so that a task that is picked instead of it gives the processor
// back soon; a kernel before 6.12 ignores the slice and keeps the nice value.
// Never a real-time policy: a loop that never sleeps would be throttled.
// Without the privilege nothing changes. Touches no other process and writes
// nothing.
PriorityRaise RaiseRunPriority();

}  // namespace telclock::platform
