#include "platform/priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace telclock::platform {

namespace {

// The kernel's struct sched_attr in its first version, which already holds
// the runtime; the C library has no wrapper for the call.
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

// For the fair policy the runtime is the slice the task asks for; the nice
// value is set by the same call, so it must be the one just set (0 there
// would undo the raise).
void AskForShortSlice(int nice) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = kRaisedSliceNs;
  // A kernel or a sandbox that refuses it leaves the nice value in place.
  syscall(SYS_sched_setattr, 0, &attr, 0u);
}

}  // namespace

PriorityRaise RaiseRunPriority() {
  if (setpriority(PRIO_PROCESS, 0, kRaisedNice) != 0) return PriorityRaise::kNotPermitted;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  // A policy the caller chose (a real-time one, or batch or idle) is theirs
  // to keep; the slice is only asked for under the ordinary one.
  if (errno == 0 && sched_getscheduler(0) == SCHED_OTHER) AskForShortSlice(nice);
  return PriorityRaise::kRaised;
}

}  // namespace telclock::platform
