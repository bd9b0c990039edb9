// The run's scheduling priority. How exactly a run sets the clock depends on
// its being on a processor the moment the line end after the mark arrives: on
// a busy machine a reader at the ordinary priority, woken by that line end,
// can wait for milliseconds behind the work that holds the processor.
#pragma once

#include <cstdint>

#include <optional>
#include <string>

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

// The nice value of the raise, and the scheduler slice asked for.
inline constexpr int kRaisedNice = -20;
inline constexpr unsigned long long kShortSliceNs = 100'000;

// For as long as this object lives, the calling process asks the fair
// scheduler for a short slice (100 us), with or without privilege: the
// kernel (6.12 and later) lets any task shorten its own slice, and a task
// woken with a short slice takes the processor from a longer-sliced one
// sooner, so that the reader woken by the mark's line end waits less behind
// the work that holds the processor. The slice is put back when this object
// goes; a kernel before 6.12 ignores it, and a kernel or a sandbox that
// refuses it changes nothing else. It is asked for only under the ordinary
// policy: a policy the caller chose stays theirs.
//
// With the privilege (root or CAP_SYS_NICE) the process is raised as well,
// for as long as it lives: nice -20. Where the kernel groups the processes
// of a session (autogroup), a nice value only counts inside the group, so
// the session's group is raised to -20 as well (retried while the kernel
// refuses it for another group's change within 100 ms), and put back as it
// was when this object goes, unless the group is no longer this run's to put
// back: its value was changed since, or another raised process of the
// session (a second run) still counts on it. The group's file is opened
// once and kept open while the group is raised (so a process that is not
// dumpable, whose /proc entries are root's, opens it while it is made
// dumpable for that moment). Never a real-time policy. Without the
// privilege the nice values stay as they are. It writes nothing
// on any output.
class RunPriority {
 public:
  RunPriority();
  ~RunPriority();
  RunPriority(const RunPriority&) = delete;
  RunPriority& operator=(const RunPriority&) = delete;

  // False when the privilege was lacking (EACCES, EPERM).
  bool raised() const { return raised_; }
  // What the report line notes of the raise: nothing when the run and its
  // session's group (where the kernel has groups) were raised; "no raised
  // priority" without the privilege; when the group stayed as it was, that
  // and why.
  std::string Shortfall() const;

 private:
  bool raised_ = false;
  int group_errno_ = 0;                // why the group's raise failed
  std::optional<int> autogroup_nice_;  // the session group's own, to put back
  std::optional<uint64_t> slice_ns_;   // the process's own slice, to put back
};

// For the emergency ends (a second stop signal, a crash): puts the session
// group's nice value back if a RunPriority raised it, with async-signal-safe
// calls only. The process's own nice value ends with it.
void EmergencyRestoreRunPriority();

}  // namespace telclock::platform
