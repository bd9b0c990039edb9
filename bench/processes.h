// The benchmark's child processes: the simulator and the program of a run,
// placed on the processors as the sitting needs, with or without
// CAP_SYS_NICE; the busy loops of --load.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telclock::bench {

// The simulator's real-time priority where the benchmark may give it one: it
// sleeps between its characters, so the throttling of real-time tasks never
// meets it.
constexpr int kSimulatorFifoPriority = 10;

bool HoldsCapability(int capability);
// Whether a child of the benchmark may run at SCHED_FIFO.
bool CanRunFifo();

// Where and how a child runs: the processors it may use (none given: all of
// the benchmark's), SCHED_FIFO at a priority (0: the ordinary policy),
// whether it runs without CAP_SYS_NICE, and whether the kernel refuses it
// the scheduler attributes (sched_setattr fails with EPERM, as in a sandbox
// that filters it), so that the program runs without the short slice it
// asks for.
struct Placement {
  std::optional<cpu_set_t> cpus;
  int fifo_priority = 0;
  bool without_sys_nice = false;
  bool without_slice = false;

  // In the child, before it executes the program. Each child has a session
  // of its own, as a run from cron, a service or sudo has, so that the
  // kernel's session groups (autogroup) treat it as it would be treated there.
  bool Apply() const;
};

// The nice value of a running process (field 19 of its stat line).
std::optional<int> NiceOf(pid_t pid);
// The scheduler slice of a running process under the fair policy, in ns (a
// kernel before 6.12 shows 0).
std::optional<uint64_t> SliceOf(pid_t pid);

// The benchmark's environment without the variables that choose a port, a
// clock or a zone, with the run's own added.
std::vector<std::string> RunEnvironment(const std::vector<std::string>& own);

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv[0] with `env`, standard input from /dev/null and standard
  // output and error to the given files, placed as `placement` says.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out, const std::string& err, const Placement& placement = {});

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal for a signal), or nothing when the child is
  // still running after `limit_ns` or the benchmark was asked to stop.
  std::optional<int> Wait(int64_t limit_ns);
  // The processor time (user and system) of a child that has ended, in
  // nanoseconds; 0 before.
  int64_t cpu_ns() const { return cpu_ns_; }

  // Ends a child that is still there: SIGTERM, then SIGKILL.
  void Stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int64_t cpu_ns_ = 0;
};

// Busy loops beside the runs: N processes that spin on the processors the
// program may use. Each ends by itself at a time limit (or when the
// benchmark dies), and the benchmark ends them by their process ids when its
// runs are over.
class BusyLoops {
 public:
  BusyLoops() = default;
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() { Stop(); }

  bool Start(int count, const std::optional<cpu_set_t>& cpus, int64_t limit_ns);
  // How many of them are still spinning.
  int Running();
  void Stop();

 private:
  std::vector<pid_t> pids_;
};

}  // namespace telclock::bench
