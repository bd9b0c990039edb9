// The run's scheduling priority. The run is one polling loop that never
// sleeps, and how exactly it sets the clock depends on its being on a
// processor the moment the line end after the mark arrives: on a busy machine
// a loop at the ordinary priority can be kept off it for milliseconds just
// then.
#pragma once

#include <cstdint>

#include <optional>

namespace telclock::platform {

// The kernel's struct sched_attr in its first version, which already holds
// the runtime; the C library declares neither it nor the calls that take it.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

// The nice value and the scheduler slice asked for.
inline constexpr int kRaisedNice = -20;
inline constexpr unsigned long long kRaisedSliceNs = 100'000;

// Raises the calling process for as long as it lives, when it holds the
// privilege (root or CAP_SYS_NICE): nice -20, and a short slice (100 us) from
// the fair scheduler, so that a task picked instead of it gives the
// processor back soon (a kernel before 6.12 ignores the slice). Where the
// kernel groups the processes of a session (autogroup), a nice value only
// counts inside the group, so the session's group is raised to -20 as well,
// and put back as it was when this object goes. Never a real-time policy: a
// loop that never sleeps would be throttled. Without the privilege nothing
// changes; it writes nothing on any output.
class RunPriority {
 public:
  RunPriority();
  ~RunPriority();
  RunPriority(const RunPriority&) = delete;
  RunPriority& operator=(const RunPriority&) = delete;

  // False when the privilege was lacking (EACCES, EPERM).
  bool raised() const { return raised_; }

 private:
  bool raised_ = false;
  std::optional<int> autogroup_nice_;  // the session group's own, to put back
};

// For the emergency ends (a second stop signal, a crash): puts the session
// group's nice value back if a RunPriority raised it, with async-signal-safe
// calls only. The process's own nice value ends with it.
void EmergencyRestoreRunPriority();

}  // namespace telclock::platform
