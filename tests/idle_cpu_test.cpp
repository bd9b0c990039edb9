// The waits sleep: a whole run of either program costs a small part of one
// processor for its length, whether the modem answers (the run's every wait
// and pause, up to the clock set) or stays silent (the pause and the 5 s wait
// for OK), on a terminal (the keyboard waited on too), in line mode, and with
// a keyboard whose terminal has hung up. A generous bound, not a measurement:
// a spinning wait costs about all of it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

// The part of the wall time that a run's processor time may take.
constexpr double kMostCpuShare = 0.25;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User and system time of the children reaped so far: each test runs in a
// process of its own, and the only child reaped inside a test's measurement
// is the program (modemsim is reaped after it).
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

struct IdleCase {
  const char* name;
  const char* program;
  const char* scenario;
  bool on_terminal;
  int status;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleCpuTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleCpuTest, ARunCostsASmallPartOfItsWallTime) {
  const IdleCase& c = GetParam();
  ModemSimRun sim(c.scenario);
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  Environment env = PortsTo(sim.Path());
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());

  const double cpu_before = ChildrenCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  if (c.on_terminal) {
    TerminalOptions options;
    options.env = env;
    TerminalRun run(ProgramPath(c.program), {}, options);
    status = run.Wait(60s);
  } else {
    PipeRun run(ProgramPath(c.program), {}, env);
    status = run.Wait(60s);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ChildrenCpuSeconds() - cpu_before;

  EXPECT_EQ(status, c.status);
  EXPECT_GT(wall, 5.0) << "the run was too short to show its waits";
  EXPECT_LT(cpu, kMostCpuShare * wall) << cpu << " s of processor time in " << wall << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, IdleCpuTest,
    ::testing::Values(IdleCase{"TelclockSetsItsClock", "telclock", "normal", true, 0},
                      IdleCase{"TelclkfdSetsItsClock", "telclkfd", "normal", true, 0},
                      IdleCase{"TelclockSilentModem", "telclock", "silent", false, 10},
                      IdleCase{"TelclkfdSilentModem", "telclkfd", "silent", true, 10}),
    [](const ::testing::TestParamInfo<IdleCase>& run) { return std::string(run.param.name); });

// Standard input a terminal that is not the run's controlling one, whose
// other side closes once the run has taken it as its keyboard: no SIGHUP
// comes, and the terminal reports its hang-up at every poll from then on.
TEST(IdleCpuHungUpKeyboardTest, AHungUpKeyboardDoesNotWakeTheWaits) {
  for (const char* program : {"telclock", "telclkfd"}) {
    ModemSimRun sim("silent");
    ASSERT_TRUE(sim.Ready());
    VirtualClockFile clock;
    Environment env = PortsTo(sim.Path());
    env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    const int typist = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(typist, 0);
    ASSERT_EQ(grantpt(typist), 0);
    ASSERT_EQ(unlockpt(typist), 0);
    const int keyboard = open(ptsname(typist), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(keyboard, 0);

    const double cpu_before = ChildrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    PipeRun run(ProgramPath(program), {}, env, keyboard);
    close(keyboard);
    // The keyboard is set up before the two seconds' pause ends.
    ASSERT_TRUE(run.WaitForOutput("Now dialing", 30s)) << program;
    close(typist);
    const int status = run.Wait(60s);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ChildrenCpuSeconds() - cpu_before;

    EXPECT_EQ(status, 10) << program;
    EXPECT_LT(cpu, kMostCpuShare * wall)
        << program << ": " << cpu << " s of processor time in " << wall << " s";
  }
}

}  // namespace
}  // namespace telclock::e2e
