/*
 * Starts, places, watches and ends child processes. Child::Start forks, and the new process
 * redirects its standard files, applies its Placement to itself and then executes the program, so
 * the restrictions do not touch the benchmark. The parent polls with Wait, which also collects the
 * processor time, or ends the child with Stop. BusyLoops does the same for a group of spinning
 * processes that execute nothing. In both classes a process id of -1 marks a child that is already
 * reaped, which keeps a later signal from reaching a reused id.
 */
#include "bench/processes.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "bench/common.h"
#include "platform/process_stat.h"

extern char** environ;

namespace telclock::bench {

namespace {

// The capability sets of the calling process.
bool Capabilities(__user_cap_data_struct (&data)[2]) {
  // Version 3 of this interface splits the 64 capability bits over two 32-bit entries, hence the
  // array of two; pid 0 means the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

}  // namespace

// Picks the word and then the bit: CAP_SYS_NICE, number 23, is bit 23 of entry 0. A failed query
// counts as not held.
bool HoldsCapability(int capability) {
  __user_cap_data_struct data[2]{};
  return Capabilities(data) && (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

namespace {

// Takes CAP_SYS_NICE away from the calling process and from what it will
// execute, as a run started by a user without it: out of the bounding set
// (so that executing as root does not give it back), the ambient, the
// inheritable, the permitted and the effective sets.
bool DropSysNice() {
  // The drop needs CAP_SETPCAP. An ordinary user's failure is accepted as long as the capability
  // is not in effect anyway.
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && errno != EINVAL) {
    if (HoldsCapability(CAP_SYS_NICE)) return false;
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first because capset replaces them whole; only the one bit is to
  // change.
  if (!Capabilities(data)) return false;
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  __user_cap_data_struct& d = data[CAP_SYS_NICE / 32];
  d.effective &= ~bit;
  d.permitted &= ~bit;
  d.inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  // Nor may the nice limit allow a raise.
  const rlimit none{0, 0};
  // The nice ceiling is 20 minus this limit, so 0 allows no raise. The hard limit goes down too,
  // so the program cannot lift it again by itself.
  return setrlimit(RLIMIT_NICE, &none) == 0;
}

// A filter on the calling process and what it executes: sched_setattr fails
// with EPERM, every other call goes through. On the architectures it knows,
// a call of another one (whose numbers differ) is refused the same way.
bool RefuseSchedSetattr() {
  constexpr uint32_t kRefused = SECCOMP_RET_ERRNO | EPERM;
  // Jump offsets count from the next instruction. A matching architecture skips one, past the
  // refusal; a matching call number skips none and lands on the refusal, while another number
  // skips one and reaches the allow.
  sock_filter filter[] = {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
#else
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, kRefused),
#endif
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setattr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefused),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without this flag an unprivileged process may not install a filter, so it has to come first.
  // It also lasts across execve and keeps set-user-ID programs from gaining rights.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

int64_t Ns(const timeval& t) { return int64_t{t.tv_sec} * kNsPerSecond + int64_t{t.tv_usec} * 1000; }

}  // namespace

// The order matters: SCHED_FIFO may need the very capability that is dropped afterwards, and the
// policy, once set, outlasts the drop. The first failure ends it, with the earlier steps left in
// force, so the process should then exit.
bool Placement::Apply() const {
  if (setsid() < 0) return false;
  if (cpus && sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) return false;
  if (fifo_priority > 0) {
    const sched_param param{fifo_priority};
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) return false;
  }
  if (without_sys_nice && !DropSysNice()) return false;
  return !without_slice || RefuseSchedSetattr();
}

std::optional<int> NiceOf(pid_t pid) {
  const std::optional<int64_t> nice =
      platform::ProcessStatNumber(platform::ReadProcessStat(pid), 19);
  if (!nice) return std::nullopt;
  return static_cast<int>(*nice);
}

// The local struct mirrors the first 48 bytes of the kernel's sched_attr, the smallest size the
// call accepts. Its runtime field carries the slice for a fair-policy task.
std::optional<uint64_t> SliceOf(pid_t pid) {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  if (syscall(SYS_sched_getattr, pid, &attr, static_cast<unsigned>(sizeof attr), 0u) != 0) {
    return std::nullopt;
  }
  return attr.runtime;
}

std::vector<std::string> RunEnvironment(const std::vector<std::string>& own) {
  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string_view var = *v;
    // The "=" after TZ matters: TZDIR is kept. The run's own values are added afterwards, so they
    // do not compete with inherited ones of these names.
    if (var.starts_with("TZ=") || var.starts_with("TELCLOCK_") || var.starts_with("TELCLKFD_")) continue;
    env.emplace_back(var);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

// Tries the policy in a throwaway child, so the benchmark itself keeps its own. A failed fork
// counts as no.
bool CanRunFifo() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const sched_param param{kSimulatorFifoPriority};
    _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True means only that the fork worked; a failed redirection, placement or execve shows later as
// exit status 127 from Wait. The pointer arrays borrow the strings of argv and env. As execve does
// not search PATH, argv[0] must be a path.
bool Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out, const std::string& err, const Placement& placement) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive execve while the
    // opened originals close.
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (!placement.Apply()) _exit(127);
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  return true;
}

// After the child has ended, further calls return the stored status. On a timeout pid_ is kept, so
// the caller can wait again or call Stop.
std::optional<int> Child::Wait(int64_t limit_ns) {
  if (pid_ < 0) return status_;
  const int64_t until = RealNowNs() + limit_ns;
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by SIGTERM, signal 15, reports 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      cpu_ns_ = Ns(usage.ru_utime) + Ns(usage.ru_stime);
      return status_;
    }
    // Any other error means there is no such child to wait for, so the id is given up and Stop
    // will not signal it.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (g_stop != 0 || RealNowNs() >= until) return std::nullopt;
    // The benchmark looks in seldom, so as not to take time from the run.
    SleepNs(20 * kNsPerMs);
  }
}

// Grants up to about a second, 100 looks 10 ms apart, before SIGKILL. That signal cannot be
// caught, so the last wait may block.
void Child::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    SleepNs(10 * kNsPerMs);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// All loops share one end time. If a fork fails, those already started stay in pids_, and Stop or
// the destructor ends them.
bool BusyLoops::Start(int count, const std::optional<cpu_set_t>& cpus, int64_t limit_ns) {
  const pid_t parent = getpid();
  const int64_t until = RealNowNs() + limit_ns;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      // The death signal does not fire for a parent that died before prctl ran; a changed parent
      // id reveals that case.
      if (getppid() != parent) _exit(0);
      // Load from elsewhere: a session (and so a scheduling group) of its own.
      setsid();
      if (cpus) sched_setaffinity(0, sizeof *cpus, &*cpus);
      signal(SIGINT, SIG_IGN);  // a Ctrl-C reaches the benchmark, which ends them
      while (RealNowNs() < until) {
      }
      _exit(0);
    }
    pids_.push_back(pid);
  }
  return true;
}

// Reaps the loops that have ended and marks them -1, so that Stop passes them over.
int BusyLoops::Running() {
  int running = 0;
  for (pid_t& pid : pids_) {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    running += pid > 0 ? 1 : 0;
  }
  return running;
}

// Signals all before waiting for any, so they end together. Clearing the list makes the
// destructor's second call harmless.
void BusyLoops::Stop() {
  for (pid_t pid : pids_) {
    if (pid > 0) kill(pid, SIGKILL);
  }
  for (pid_t pid : pids_) {
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  pids_.clear();
}

}  // namespace telclock::bench
