#include "platform/priority.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace telclock::platform {
namespace {

SchedAttr OwnSchedAttr() {
  SchedAttr attr{};
  syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u);
  return attr;
}

int OwnNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, 0);
}

bool HoldsCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Takes the capability out of the effective and permitted sets of the
// calling process, as a program started without it would run.
bool DropCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (capability % 32);
  data[capability / 32].effective &= ~bit;
  data[capability / 32].permitted &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// Linux 6.12 and later keep the slice that a fair task asks for.
bool KernelKeepsSlice() {
  utsname u{};
  int major = 0;
  int minor = 0;
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

// Runs `check` in a child process in a session of its own, so that the
// priority it changes stays there (the session's group included), and
// returns what it found wrong (empty: nothing).
std::string InChild(const std::function<std::string()>& check) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    const std::string problems = setsid() < 0 ? std::string("setsid failed") : check();
    ssize_t ignored = write(fds[1], problems.data(), problems.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string problems;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) problems.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += " the child did not end cleanly";
  return problems;
}

// The session group's nice value, or -100 when there is none.
int OwnAutogroupNice() {
  std::ifstream in("/proc/self/autogroup");
  std::string name, word;
  int nice = -100;
  in >> name >> word >> nice;
  return word == "nice" ? nice : -100;
}

// Where the kernel groups the processes of a session (autogroup), each
// session has a group of its own, a child's new session included.
bool KernelGroupsSessions() { return access("/proc/self/autogroup", F_OK) == 0; }
constexpr char kNoGroups[] = "the kernel groups no sessions (no /proc/self/autogroup)";

bool SetOwnAutogroupNice(int nice) {
  std::ofstream out("/proc/self/autogroup");
  out << nice;
  out.flush();
  return static_cast<bool>(out);
}

std::string Describe(const SchedAttr& a, int nice) {
  return "policy " + std::to_string(a.sched_policy) + ", nice " + std::to_string(nice) +
         ", slice " + std::to_string(a.sched_runtime) + " ns";
}

TEST(RunPriority, WithThePrivilegeGivesNiceMinus20TheShortSliceAndTheGroupForTheRun) {
  if (!HoldsCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs root or CAP_SYS_NICE";
  EXPECT_EQ(InChild([] {
              const bool groups = OwnAutogroupNice() != -100;
              // A group value of its own, to see it put back.
              if (groups && !SetOwnAutogroupNice(3)) return std::string("cannot set the group's nice");
              const uint64_t slice_before = OwnSchedAttr().sched_runtime;
              std::string problems;
              {
                const RunPriority priority;
                const SchedAttr after = OwnSchedAttr();
                const int nice = OwnNice();
                const bool slice_ok = !KernelKeepsSlice() || after.sched_runtime == kShortSliceNs;
                if (!priority.raised()) problems += "not raised; ";
                if (after.sched_policy != SCHED_OTHER || nice != kRaisedNice ||
                    after.sched_nice != kRaisedNice || !slice_ok) {
                  problems += "raised to " + Describe(after, nice) + "; ";
                }
                if (groups && OwnAutogroupNice() != kRaisedNice) {
                  problems += "group at " + std::to_string(OwnAutogroupNice()) + "; ";
                }
              }
              if (groups && OwnAutogroupNice() != 3) {
                problems += "group left at " + std::to_string(OwnAutogroupNice()) + "; ";
              }
              // The nice value stays for the life of the process, the slice not.
              if (OwnSchedAttr().sched_runtime != slice_before) {
                problems += "slice left at " + Describe(OwnSchedAttr(), OwnNice());
              }
              return problems;
            }),
            "");
}

// The emergency ends cannot wait for the run to unwind: the group the whole
// session shares must not stay at -20 after them.
TEST(RunPriority, TheEmergencyRestorePutsTheGroupBack) {
  if (!HoldsCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs root or CAP_SYS_NICE";
  if (!KernelGroupsSessions()) GTEST_SKIP() << kNoGroups;
  EXPECT_EQ(InChild([] {
              if (!SetOwnAutogroupNice(3)) return std::string("cannot set the group's nice");
              const RunPriority priority;
              if (OwnAutogroupNice() != kRaisedNice) return std::string("group not raised");
              EmergencyRestoreRunPriority();
              if (OwnAutogroupNice() != 3) {
                return "group left at " + std::to_string(OwnAutogroupNice());
              }
              return std::string();
            }),
            "");
}

// Without CAP_SYS_ADMIN the kernel refuses a group's change within 100 ms of
// any other (EAGAIN): the raise tries again instead of running without it.
TEST(RunPriority, TheGroupsRaiseIsTriedAgainWhileTheKernelRefusesItForAMoment) {
  if (!HoldsCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs root or CAP_SYS_NICE";
  if (!KernelGroupsSessions()) GTEST_SKIP() << kNoGroups;
  EXPECT_EQ(InChild([] {
              if (!DropCapability(CAP_SYS_ADMIN)) return std::string("cannot drop CAP_SYS_ADMIN");
              // A change of its own just before: the raise comes within 100 ms of it.
              bool set = false;
              for (int i = 0; i < 50 && !set; ++i) {
                set = SetOwnAutogroupNice(3);
                if (!set) usleep(20'000);
              }
              if (!set) return std::string("cannot set the group's nice");
              const RunPriority priority;
              std::string problems;
              if (OwnAutogroupNice() != kRaisedNice) {
                problems += "group at " + std::to_string(OwnAutogroupNice()) + "; ";
              }
              if (!priority.Shortfall().empty()) problems += "noted: " + priority.Shortfall();
              return problems;
            }),
            "");
}

// The group is put back only while it is still this run's: not under a
// second raised run of the session, and not over a value someone set since.
TEST(RunPriority, TheGroupIsPutBackOnlyWhileItIsStillTheRuns) {
  if (!HoldsCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs root or CAP_SYS_NICE";
  if (!KernelGroupsSessions()) GTEST_SKIP() << kNoGroups;
  EXPECT_EQ(InChild([] {
              std::string problems;
              if (!SetOwnAutogroupNice(3)) return std::string("cannot set the group's nice");
              int hold[2];
              if (pipe(hold) != 0) return std::string("pipe failed");
              pid_t second = -1;
              {
                const RunPriority first;
                // A second run of the session, raised too (it inherits -20),
                // still going when the first ends.
                second = fork();
                if (second == 0) {
                  close(hold[1]);
                  char c;
                  ssize_t ignored = read(hold[0], &c, 1);
                  (void)ignored;
                  _exit(0);
                }
                close(hold[0]);
              }
              if (OwnAutogroupNice() != kRaisedNice) {
                problems += "put back to " + std::to_string(OwnAutogroupNice()) + " under a second run; ";
              }
              close(hold[1]);
              waitpid(second, nullptr, 0);

              if (!SetOwnAutogroupNice(3)) return problems + "cannot set the group's nice again";
              {
                const RunPriority run;
                if (!SetOwnAutogroupNice(5)) return problems + "cannot change the group meanwhile";
              }
              if (OwnAutogroupNice() != 5) {
                problems += "a value set since became " + std::to_string(OwnAutogroupNice());
              }
              return problems;
            }),
            "");
}

// Without the privilege only the slice changes, and only for the run.
TEST(RunPriority, WithoutThePrivilegeShortensOnlyTheSliceForTheRun) {
  EXPECT_EQ(InChild([] {
              // A nice value of its own, so that "unchanged" cannot be the default.
              if (setpriority(PRIO_PROCESS, 0, 5) != 0) return std::string("cannot set nice 5");
              if (!DropCapability(CAP_SYS_NICE)) return std::string("cannot drop CAP_SYS_NICE");
              const SchedAttr before = OwnSchedAttr();
              const int group_before = OwnAutogroupNice();
              std::string problems;
              {
                const RunPriority priority;
                if (priority.raised()) problems += "reported as raised; ";
                if (priority.Shortfall() != "no raised priority") {
                  problems += "noted as \"" + priority.Shortfall() + "\"; ";
                }
                const SchedAttr during = OwnSchedAttr();
                const int nice = OwnNice();
                const uint64_t slice = KernelKeepsSlice() ? kShortSliceNs : before.sched_runtime;
                if (nice != 5 || during.sched_policy != before.sched_policy ||
                    during.sched_runtime != slice || OwnAutogroupNice() != group_before) {
                  problems += "changed from " + Describe(before, 5) + " to " + Describe(during, nice) + "; ";
                }
              }
              const SchedAttr after = OwnSchedAttr();
              if (after.sched_runtime != before.sched_runtime || OwnNice() != 5) {
                problems += "left at " + Describe(after, OwnNice());
              }
              return problems;
            }),
            "");
}

// A policy that the caller started the program under stays: neither the
// raise nor the slice turns a real-time, batch or idle task into an ordinary
// one (without the privilege, the kernel lets a batch task become one).
TEST(RunPriority, KeepsThePolicyTheCallerChose) {
  if (!HoldsCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs root or CAP_SYS_NICE";
  static const struct {
    int policy;
    int priority;
    bool without_privilege;
  } cases[] = {{SCHED_FIFO, 1, false}, {SCHED_RR, 1, false}, {SCHED_BATCH, 0, false},
               {SCHED_IDLE, 0, false}, {SCHED_BATCH, 0, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(InChild([&c] {
                const sched_param param{c.priority};
                if (sched_setscheduler(0, c.policy, &param) != 0) return std::string("cannot set it");
                if (c.without_privilege && !DropCapability(CAP_SYS_NICE)) {
                  return std::string("cannot drop CAP_SYS_NICE");
                }
                const SchedAttr before = OwnSchedAttr();
                const RunPriority priority;
                const SchedAttr after = OwnSchedAttr();
                if (after.sched_policy != before.sched_policy ||
                    after.sched_priority != before.sched_priority ||
                    after.sched_runtime != before.sched_runtime) {
                  return "changed to " + Describe(after, OwnNice());
                }
                return std::string();
              }),
              "")
        << "policy " << c.policy << (c.without_privilege ? " without the privilege" : "");
  }
}

}  // namespace
}  // namespace telclock::platform
