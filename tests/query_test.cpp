// A query (--query) makes the whole call and sets nothing: as an ordinary
// user, without the right to set any clock, it ends with status 0, leaves
// the virtual clock's file as it was, and its report line gives the clock's
// offset against the service.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

TEST(QueryTest, AnOrdinaryUserMeasuresTheClockAndSetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the query as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv, to change the user";
  ModemSimRun sim("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  // The simulated modem's device and the clock file, open to the user.
  char device[4096];
  const ssize_t n = readlink(sim.Path().c_str(), device, sizeof device - 1);
  ASSERT_GT(n, 0);
  device[n] = '\0';
  ASSERT_EQ(chmod(device, 0666), 0);
  ASSERT_EQ(chmod(sim.Path().substr(0, sim.Path().rfind('/')).c_str(), 0755), 0);
  VirtualClockFile clock;
  clock.SetOffset(-90s);  // the clock 90 s slow
  const std::string folder = clock.Path().substr(0, clock.Path().rfind('/'));
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(clock.Path().c_str(), 0644), 0);

  Environment env = PortsTo(sim.Path());
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  PipeRun run("/usr/bin/setpriv",
              {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ProgramPath("telclock"),
               "--query", "--exact", "/N123"},
              env);
  const int status = run.Wait(60s);
  const std::string report = run.Errors();
  EXPECT_EQ(status, 0) << report << run.Output();
  EXPECT_EQ(clock.Offset(), std::chrono::nanoseconds(-90s)) << "the clock file was touched";
  EXPECT_NE(report.find("clock not set (query): it is 0:01:30.0"), std::string::npos) << report;
  // The offset to the microsecond: 90 s less the moments the run took the
  // mark late.
  const std::size_t at = report.find("offset +89.99");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_EQ(report.substr(at + 13, 6).find_first_not_of("0123456789"), 4u) << report;
  EXPECT_NE(run.Output().find("Query only: the clock was not set."), std::string::npos)
      << run.Output();
}

}  // namespace
}  // namespace telclock::e2e
