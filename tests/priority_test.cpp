// The run's scheduling priority, seen from outside: a whole run with the
// privilege is raised from its start to its end; a run without it is the same
// run, at the nice value it was started with (both with the short slice), and
// shows exactly the same.
#include <linux/capability.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/priority.h"
#include "platform/process_stat.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDialling = "Now dialing time service...";
constexpr std::string_view kDownloaded = "Downloaded time and date successfully.";

bool HoldsCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// What a running process is scheduled with.
struct Scheduling {
  int nice = 0;
  uint32_t policy = 0;
  uint64_t slice_ns = 0;
  int group_nice = 0;  // the nice value of its session's group (autogroup)
};

std::optional<Scheduling> SchedulingOf(pid_t pid) {
  const std::optional<int64_t> nice = platform::ProcessStatNumber(platform::ReadProcessStat(pid), 19);
  if (!nice) return std::nullopt;
  Scheduling s;
  s.nice = static_cast<int>(*nice);
  platform::SchedAttr attr{};
  if (syscall(SYS_sched_getattr, pid, &attr, static_cast<unsigned>(sizeof attr), 0u) != 0) {
    return std::nullopt;
  }
  s.policy = attr.sched_policy;
  s.slice_ns = attr.sched_runtime;
  std::ifstream group("/proc/" + std::to_string(pid) + "/autogroup");
  std::string name, word;
  group >> name >> word >> s.group_nice;
  return s;
}

struct PriorityRun {
  PriorityRun(const std::string& program, bool without_cap_sys_nice) {
    clock.SetOffset(-7654321000000ns);
    TerminalOptions options;
    options.env = PortsTo(sim.Path());
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    options.env.emplace_back("TZ", "UTC");
    // The harness takes CAP_SYS_NICE from a run unless told to leave it.
    options.raised_priority = !without_cap_sys_nice;
    run = std::make_unique<TerminalRun>(ProgramPath(program), std::vector<std::string>{}, options);
  }
  // The scheduling at the moment the screen first shows the text.
  std::optional<Scheduling> SchedulingAt(std::string_view text) {
    if (!run->WaitForScreenText(text, 60s)) return std::nullopt;
    return SchedulingOf(run->Pid());
  }

  ModemSimRun sim;
  VirtualClockFile clock;
  std::unique_ptr<TerminalRun> run;
};

class RunPriority : public ::testing::TestWithParam<const char*> {};

TEST_P(RunPriority, RaisedForTheWholeRunWithThePrivilegeAndSilentlyNotWithout) {
  if (!HoldsCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs root or CAP_SYS_NICE";
  errno = 0;
  const int own_nice = getpriority(PRIO_PROCESS, 0);
  const std::string program = GetParam();

  // Side by side, so that the two see the same service and the same load.
  PriorityRun raised(program, false);
  PriorityRun plain(program, true);
  struct Moment {
    std::string_view text;
    std::optional<Scheduling> raised, plain;
  } moments[] = {{kDialling, {}, {}}, {"UTC", {}, {}}};
  for (Moment& m : moments) {
    m.raised = raised.SchedulingAt(m.text);
    m.plain = plain.SchedulingAt(m.text);
  }
  ASSERT_EQ(raised.run->Wait(60s), 0) << raised.run->CurrentScreen().Dump();
  ASSERT_EQ(plain.run->Wait(60s), 0) << plain.run->CurrentScreen().Dump();

  for (const Moment& m : moments) {
    ASSERT_TRUE(m.raised && m.plain) << "no reading at \"" << m.text << "\"";
    EXPECT_EQ(m.raised->nice, -20) << m.text;
    EXPECT_EQ(m.raised->policy, static_cast<uint32_t>(SCHED_OTHER)) << m.text;
    EXPECT_EQ(m.plain->nice, own_nice) << m.text;
    // Each run has a session of its own (the terminal's), whose group goes
    // with the run's priority where the kernel groups sessions.
    if (access("/proc/self/autogroup", F_OK) == 0) {
      EXPECT_EQ(m.raised->group_nice, -20) << m.text;
      EXPECT_EQ(m.plain->group_nice, 0) << m.text;
    }
    EXPECT_EQ(m.plain->policy, static_cast<uint32_t>(SCHED_OTHER)) << m.text;
  }
  // The short slice is asked for with and without the privilege (a kernel
  // before 6.12 shows none at all).
  if (moments[1].plain->slice_ns != 0) {
    EXPECT_EQ(moments[1].raised->slice_ns, platform::kShortSliceNs);
    EXPECT_EQ(moments[1].plain->slice_ns, platform::kShortSliceNs);
  }

  // Both set the clock, and the run without the privilege shows nothing more
  // and nothing else: the same rows, the message on the same row.
  const Screen a = raised.run->CurrentScreen();
  const Screen b = plain.run->CurrentScreen();
  EXPECT_NE(raised.clock.Offset(), std::optional(-7654321000000ns));
  EXPECT_NE(plain.clock.Offset(), std::optional(-7654321000000ns));
  ASSERT_EQ(LastWrittenRow(a), LastWrittenRow(b)) << a.Dump() << b.Dump();
  for (int row = 1; row <= 25; ++row) {
    if (a.Row(row) == kDownloaded || row <= 10) {
      EXPECT_EQ(a.Row(row), b.Row(row)) << "row " << row << "\n" << a.Dump() << b.Dump();
    }
  }
  EXPECT_TRUE(a.Contains(kDownloaded)) << a.Dump();
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, RunPriority, ::testing::Values("telclock", "telclkfd"));

// A copy with the file capabilities CAP_SYS_TIME and CAP_SYS_NICE, also
// set-group-id (dialout's group, say, for users outside it), run by a user
// without them. Such a process is not dumpable, and the kernel then makes
// its /proc entries root's, its session group's file included (some kernels
// do the same for every process that gains a capability); the run raises
// that group all the same. Its built-in device is a line that nobody
// answers, so no clock is set.
TEST(RunPriorityTest, APrivilegedCopyRaisesItsSessionGroup) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  constexpr gid_t kDialout = 20;
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs root and " << kSetpriv;
  if (access("/proc/self/autogroup", F_OK) != 0) GTEST_SKIP() << "the kernel groups no sessions";
#ifdef __SANITIZE_ADDRESS__
  // It ends a process that is not dumpable with a failure of its own, and
  // reads no options from a set-group-id process's environment.
  GTEST_SKIP() << "the leak checker cannot look at a process that is not dumpable";
#endif
  const CapabilityCopy copy_of(TELCLOCK_E2E_TELCLKFD_FIXED, "telclkfd", "cap_sys_time,cap_sys_nice+ep",
                               kDialout);
  if (!copy_of.ok()) GTEST_SKIP() << copy_of.Why();
  // A port of its own among the built-in devices, which the other
  // file-capability tests leave alone.
  const BuiltinDevice builtin(std::string(TELCLOCK_E2E_FIXED_DEVICES) + "/port2");
  ASSERT_TRUE(builtin.ok());

  TerminalOptions options;
  options.raised_priority = true;  // CAP_SYS_NICE stays in the bounding set
  TerminalRun run(kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", copy_of.Path(), "/C2"},
                  options);
  ASSERT_TRUE(WaitForOpen(builtin.Line(), 20s)) << run.CurrentScreen().Dump();
  const std::optional<Scheduling> during = SchedulingOf(run.Pid());
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(30s), 128 + SIGTERM) << run.Errors();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->nice, -20);
  EXPECT_EQ(during->group_nice, -20) << "the session group was not raised";
}

}  // namespace
}  // namespace telclock::e2e
