// A call's marks handed to a real chronyd beside modemsim: telclock with
// --chrony (or --shm) and --samples feeds chronyd's reference clock TEL
// (SOCK, or SHM), which selects it with the offset of modemsim's marks and,
// in a network of the test's own, serves that time to an NTP client. The run
// sets no clock and needs no right to: it runs without CAP_SYS_TIME.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/chronyd.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLimit = 90s;
constexpr int kMarks = 10;

// A network namespace of the process's own with its loopback up, so that the
// test's chronyd may serve NTP on port 123 without meeting the machine's.
// Empty on success, else why not.
std::string PrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  const std::string why = up ? "" : std::string("the loopback stays down: ") + strerror(errno);
  if (fd >= 0) close(fd);
  return why;
}

// "2027-01-03 11:10:42": the UTC second now.
std::string UtcSecondNow() {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  gmtime_r(&now, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

// A modemsim whose service runs about half a second behind the system
// clock: started at the middle of a second with that second as its time.
std::unique_ptr<ModemSimRun> HalfSecondBehind() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto into = now - std::chrono::floor<std::chrono::seconds>(now);
  std::this_thread::sleep_for((into < 500ms ? 500ms : 1500ms) - into);
  return std::make_unique<ModemSimRun>(
      "normal", std::vector<std::string>{"--dial-delay", "0.2", "--start", UtcSecondNow()});
}

// The service's time minus the system clock's at each mark modemsim sent.
std::vector<double> ServiceOffsets(const ModemSimRun& sim) {
  std::vector<double> offsets;
  for (const ModemSimLogLine& line : sim.Log()) {
    if (line.kind != "MARK") continue;
    if (const std::optional<ModemSimMark> mark = ParseModemSimMark(line)) {
      offsets.push_back(std::chrono::duration<double>(mark->utc.time_since_epoch()).count() -
                        mark->at);
    }
  }
  return offsets;
}

// telclock's call with the marks handed on by `handoff` (--chrony=PATH,
// --shm=UNIT), without the right to set the clock when it runs as root; its
// status and report line.
int HandOffCall(const ModemSimRun& sim, const std::string& handoff, std::string& report) {
  VirtualClockFile clock;  // far off: the hand-off measures the system clock
  clock.SetOffset(std::chrono::hours(-1000));
  Environment env = PortsTo(sim.Path());
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  std::vector<std::string> args = {handoff, "--samples=" + std::to_string(kMarks), "/N123"};
  std::string program = ProgramPath("telclock");
  if (geteuid() == 0) {
    args.insert(args.begin(), {"--bounding-set=-sys_time", "--", program});
    program = "/usr/bin/setpriv";
  }
  PipeRun run(program, args, env);
  const int status = run.Wait(kRunLimit);
  report = run.Errors();
  EXPECT_EQ(clock.Offset(), std::chrono::nanoseconds(std::chrono::hours(-1000)))
      << "the clock file was touched";
  return status;
}

class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::WhyNoChronyd(); !why.empty()) GTEST_SKIP() << why;
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs setpriv, to run the call without CAP_SYS_TIME as root";
    }
  }

  // chronyd's reference clock TEL holds the call's samples, is selected, and
  // agrees with modemsim's marks within 1 ms.
  void ExpectTheSamplesSelected(const testing::Chronyd& chronyd, const ModemSimRun& sim) {
    const std::vector<double> offsets = ServiceOffsets(sim);
    ASSERT_GE(offsets.size(), static_cast<std::size_t>(kMarks)) << "modemsim sent too few marks";
    const std::string sources = chronyd.Chronyc("sources");
    const std::vector<std::string> row = testing::ChronycRow(sources, "TEL", 2);
    ASSERT_GE(row.size(), 9u) << sources << chronyd.Log();
    EXPECT_EQ(row[1], "*") << "TEL is not selected:\n" << sources << chronyd.Log();
    // What chronyd made of the samples: the service's time minus the system
    // clock's (its tracking's "system time", fast negative), the marks'.
    const std::string tracking = chronyd.Chronyc("tracking");
    const std::vector<std::string> track = testing::ChronycRow(tracking, "TEL", 1);
    ASSERT_GE(track.size(), 5u) << tracking;
    EXPECT_EQ(track[2], "1") << "not stratum 1 on TEL:\n" << tracking;
    EXPECT_NEAR(std::stod(track[4]), offsets.back(), 0.001) << tracking << sources;
    const std::string stats = chronyd.Chronyc("sourcestats");
    const std::vector<std::string> stat = testing::ChronycRow(stats, "TEL", 0);
    ASSERT_GE(stat.size(), 2u) << stats;
    EXPECT_GE(std::stoi(stat[1]), 3) << "TEL keeps too few samples:\n" << stats;
  }
};

TEST_F(HandOffTest, ChronydSelectsTheCallsMarksAsItsReferenceClock) {
  testing::Chronyd chronyd({"refclock SOCK @DIR@/tel.sock refid TEL poll 0 filter 2"});
  ASSERT_EQ(chronyd.Start(chronyd.File("tel.sock")), "");
  const std::unique_ptr<ModemSimRun> sim = HalfSecondBehind();
  ASSERT_TRUE(sim->Ready());
  std::string report;
  ASSERT_EQ(HandOffCall(*sim, "--chrony=" + chronyd.File("tel.sock"), report), 0) << report;
  EXPECT_NE(report.find("clock not set, " + std::to_string(kMarks) + " marks handed to chronyd's socket " +
                        chronyd.File("tel.sock")),
            std::string::npos)
      << report;
  ExpectTheSamplesSelected(chronyd, *sim);
}

TEST_F(HandOffTest, ChronydServesTheCallsTimeToAnNtpClient) {
  if (const std::string why = PrivateLoopback(); !why.empty()) {
    GTEST_SKIP() << "needs a network of its own (root): " << why;
  }
  testing::Chronyd chronyd({"refclock SOCK @DIR@/tel.sock refid TEL poll 0 filter 2", "port 123",
                            "bindaddress 127.0.0.1", "allow 127.0.0.1"});
  ASSERT_EQ(chronyd.Start(chronyd.File("tel.sock")), "");
  const std::unique_ptr<ModemSimRun> sim = HalfSecondBehind();
  ASSERT_TRUE(sim->Ready());
  std::string report;
  ASSERT_EQ(HandOffCall(*sim, "--chrony=" + chronyd.File("tel.sock"), report), 0) << report;
  ExpectTheSamplesSelected(chronyd, *sim);

  // Another chronyd, as the network's client, measures the system clock
  // against the served time: it is the service's, half a second behind.
  std::string log;
  const std::optional<double> served = chronyd.Query("server 127.0.0.1 iburst maxsamples 1", log);
  ASSERT_TRUE(served.has_value()) << log << chronyd.Log();
  EXPECT_NEAR(*served, ServiceOffsets(*sim).back(), 0.005) << log << chronyd.Log();
}

// The same through the NTP shared memory, which chronyd's refclock SHM makes
// and reads, in a System V IPC namespace of the test's own.
TEST_F(HandOffTest, ChronydTakesTheCallsMarksThroughTheSharedMemory) {
  if (unshare(CLONE_NEWIPC) != 0) {
    GTEST_SKIP() << "needs an IPC namespace of its own (root): " << strerror(errno);
  }
  testing::Chronyd chronyd({"refclock SHM 2 refid TEL poll 0 filter 2"});
  ASSERT_EQ(chronyd.Start(chronyd.CommandSocket()), "");
  const std::unique_ptr<ModemSimRun> sim = HalfSecondBehind();
  ASSERT_TRUE(sim->Ready());
  std::string report;
  ASSERT_EQ(HandOffCall(*sim, "--shm=2", report), 0) << report;
  EXPECT_NE(report.find(std::to_string(kMarks) + " marks handed to the NTP shared memory of unit 2"),
            std::string::npos)
      << report;
  ExpectTheSamplesSelected(chronyd, *sim);
}

}  // namespace
}  // namespace telclock::e2e
