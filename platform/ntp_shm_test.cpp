/*
 * Tests the shared-memory handoff at three levels: the bare write into a local struct, the attach
 * and its refusals on real System V segments, and a running chronyd that takes the samples. The
 * fixture picks a unit and plays the daemon by making, and where asked attaching, its segment; the
 * code under test then finds that segment by key. Tests that go through several cases call
 * TearDown themselves after each one, so that the next starts without a segment.
 */
#include "platform/ntp_shm.h"

#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/errors.h"
#include "app/report.h"
#include "testing/chronyd.h"

namespace telclock::platform {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// The system clock as it reads now, which is what a sample's receive stamp has to hold.
int64_t SystemNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

TEST(ShmSample, TheModeOneWriteFillsBothStampsAndCountsTwice) {
  static const struct {
    const char* name;
    MarkSample sample;
    // The true time is the reading plus the offset: in the second case 4 ms past the second less 5
    // ms falls in the second before, at 999,000,000 ns.
    time_t clock_sec;
    unsigned clock_ns;
    time_t receive_sec;
    unsigned receive_ns;
    int precision;
  } kCases[] = {
      {"clock slow", {1'798'761'600'000'123'456, 12'300'000, 0, 0}, 1'798'761'600, 12'423'456,
       1'798'761'600, 123'456, -10},
      {"clock fast across a second", {1'798'761'600'004'000'000, -5'000'000, 1, 1'000'000},
       1'798'761'599, 999'000'000, 1'798'761'600, 4'000'000, -9},
      {"a fine bracket", {1'798'761'600'500'000'000, 0, 2, 900}, 1'798'761'600, 500'000'000,
       1'798'761'600, 500'000'000, -20},
      {"a coarse bracket", {1'798'761'600'500'000'000, 0, 0, 3 * kNsPerSecond}, 1'798'761'600,
       500'000'000, 1'798'761'600, 500'000'000, 0},
  };
  for (const auto& c : kCases) {
    ShmTime segment{};
    // An odd start that is not zero shows that the write adds two to whatever count it finds, 41
    // to 43, and does not set a value of its own.
    segment.count = 41;
    WriteShmSample(segment, c.sample);
    EXPECT_EQ(segment.mode, 1) << c.name;
    EXPECT_EQ(segment.count, 43) << c.name;
    EXPECT_EQ(segment.valid, 1) << c.name;
    EXPECT_EQ(segment.clockTimeStampSec, c.clock_sec) << c.name;
    EXPECT_EQ(segment.clockTimeStampNSec, c.clock_ns) << c.name;
    EXPECT_EQ(segment.clockTimeStampUSec, static_cast<int>(c.clock_ns / 1000)) << c.name;
    EXPECT_EQ(segment.receiveTimeStampSec, c.receive_sec) << c.name;
    EXPECT_EQ(segment.receiveTimeStampNSec, c.receive_ns) << c.name;
    EXPECT_EQ(segment.receiveTimeStampUSec, static_cast<int>(c.receive_ns / 1000)) << c.name;
    EXPECT_EQ(segment.leap, c.sample.leap) << c.name;
    EXPECT_EQ(segment.precision, c.precision) << c.name;
  }
}

// Each test in a System V IPC namespace of its own where it may make one
// (root), so that no segment of the machine's daemons is touched and none
// is left behind; elsewhere a unit that no segment has yet.
class NtpShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetReport();
    // The new namespace holds no segments, so a fixed unit is free in it. A child process or a
    // daemon started later by the test inherits it and finds the same segment.
    if (unshare(CLONE_NEWIPC) == 0) {
      unit_ = 2;
      return;
    }
    for (unit_ = 200; unit_ <= kMostShmUnit; ++unit_) {
      // Size 0 and no mode bits make this a bare lookup: it finds a segment of any size, and one
      // that belongs to another user, so failure is taken to mean that the unit is free.
      if (shmget(kShmKeyBase + unit_, 0, 0) < 0) return;
    }
    GTEST_SKIP() << "no free NTP shared-memory unit";
  }
  void TearDown() override {
    // Detached first, because a segment marked for removal stays in memory until its last
    // attachment goes.
    for (void* address : attached_) shmdt(address);
    const int id = shmget(kShmKeyBase + unit_, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  // Makes the unit's segment as a daemon does; attached (the daemon reading
  // it) when `attach`.
  ShmTime* Make(std::size_t size, int mode, bool attach) {
    const int id = shmget(kShmKeyBase + unit_, size, IPC_CREAT | mode);
    EXPECT_GE(id, 0);
    if (!attach) return nullptr;
    // This attachment stands for the daemon's. With Check's own it makes the two that Check asks
    // for; without it Check counts one and refuses.
    void* address = shmat(id, nullptr, 0);
    attached_.push_back(address);
    return static_cast<ShmTime*>(address);
  }
  int unit_ = -1;
  std::vector<void*> attached_;
};

// Each case lacks one thing that Check needs. The small segment is attached, so that only its 16
// bytes, fewer than the layout's 96, can be the cause.
TEST_F(NtpShmTest, ASegmentThatNoDaemonReadsIsRefusedBeforeTheCall) {
  static const struct {
    const char* name;
    std::size_t size;  // 0: no segment
    bool attached;
    const char* cause;
  } kCases[] = {
      {"no segment", 0, false, "No such file or directory"},
      {"nobody attached", sizeof(ShmTime), false, "no NTP daemon has the segment attached"},
      {"too small", 16, true, "smaller than a sample"},
  };
  for (const auto& c : kCases) {
    ResetReport();
    if (c.size != 0) Make(c.size, 0600, c.attached);
    NtpShmSegment segment(unit_);
    EXPECT_EQ(segment.Check(), err::kDeviceUnavailable) << c.name;
    EXPECT_NE(Report().cause.find(c.cause), std::string::npos) << c.name << ": " << Report().cause;
    EXPECT_NE(Report().cause.find("unit " + std::to_string(unit_)), std::string::npos) << c.name;
    TearDown();
    // The fixture runs TearDown once more at the end, and addresses left here would be detached
    // twice.
    attached_.clear();
  }
  ResetReport();
  // One above kMostShmUnit, so it is refused by its number before any segment is looked up.
  NtpShmSegment beyond(256);
  EXPECT_EQ(beyond.Check(), err::kDeviceUnavailable);
}

TEST_F(NtpShmTest, TheDaemonsReaderSeesEachMarkWholeOrNotAtAll) {
  ShmTime* shared = Make(sizeof(ShmTime), 0600, true);
  ASSERT_NE(shared, nullptr);
  NtpShmSegment segment(unit_);
  ASSERT_EQ(segment.Check(), 0) << Report().cause;
  // A reader as the daemons read mode 1: count, the fields, count again; a
  // read is taken when the two counts agree and the sample is valid. Each
  // sample written has the true time 7 s and 7 ns ahead of the reading, so a
  // torn read shows as another difference.
  std::atomic<bool> done{false};
  std::atomic<long> taken{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Read before the fields and compared after them: a write that begins or ends in between
      // changes the count, and the read is dropped.
      const int before = shared->count;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      const bool valid = shared->valid != 0;
      const int64_t clock = static_cast<int64_t>(shared->clockTimeStampSec) * kNsPerSecond +
                            shared->clockTimeStampNSec;
      const int64_t receive = static_cast<int64_t>(shared->receiveTimeStampSec) * kNsPerSecond +
                              shared->receiveTimeStampNSec;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!valid || shared->count != before) continue;
      ++taken;
      // The difference is the same for every sample, so seconds or nanoseconds mixed from two
      // samples show here unless the mix happens to give the same difference.
      if (clock - receive != 7 * kNsPerSecond + 7) ++torn;
    }
  });
  int64_t reading = 1'798'761'600'000'000'000;
  for (int i = 0; i < 1'000'000; ++i) {
    ASSERT_EQ(segment.Deliver({reading, 7 * kNsPerSecond + 7, 0, 0}), 0);
    // Steps of one second less 1 ns, exact, and plus 1 ns move the two stamps across seconds at
    // different samples. The second sample's reading stays in the first one's second, at
    // 999,999,999 ns, while its true time goes from second 7 to second 8, counted from the start.
    reading += 999'999'999 + i % 3;
  }
  done = true;
  reader.join();
  // With no read taken, the count of torn ones would be zero and prove nothing.
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << taken.load() << " reads taken";
  // A new segment is zero-filled and each delivery adds two, so an odd count would mean a write
  // left half done.
  EXPECT_EQ(shared->count % 2, 0);
}

TEST_F(NtpShmTest, ASegmentTheUserMayNotWriteIsAPermissionRefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to try the segment as another user";
  static const struct {
    const char* name;
    int mode;
  } kCases[] = {{"the daemon's own", 0600}, {"readable by all", 0644}};
  // Both modes deny another user the right to write. With 0644 that user could still read, which
  // shows that Check asks for more than reading.
  for (const auto& c : kCases) {
    Make(sizeof(ShmTime), c.mode, true);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, since the process may no longer change it once it has given up
      // root's user id. Leaving root also drops the capabilities that would override the segment's
      // mode.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      NtpShmSegment segment(unit_);
      const int code = segment.Check();
      // _exit ends the child without running the parent's exit handlers or the rest of the test,
      // which also leaves the segment's removal to the parent.
      _exit(code == err::kPermissionDenied ? 0 : 100 + code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": the code plus 100, or 99: no user change";
    TearDown();
    attached_.clear();
  }
}

// chronyd's refclock SHM makes the segment and takes the marks written into it.
TEST_F(NtpShmTest, ChronydSelectsTheSegmentsSamplesWithTheirOffset) {
  if (const std::string why = testing::WhyNoChronyd(); !why.empty()) GTEST_SKIP() << why;
  testing::Chronyd chronyd(
      {"refclock SHM " + std::to_string(unit_) + " refid SHM poll 0 filter 2"});
  ASSERT_EQ(chronyd.Start(chronyd.CommandSocket()), "");
  NtpShmSegment segment(unit_);
  ASSERT_EQ(segment.Check(), 0) << Report().cause << "\n" << chronyd.Log();
  constexpr int64_t kOffsetNs = -23'456'000;  // the system clock fast
  std::vector<std::string> row;
  // The daemon needs several samples before it selects a source, so one is delivered each second,
  // up to 12, until the row is marked with "*".
  for (int i = 0; i < 12 && (row.empty() || row[1] != "*"); ++i) {
    ASSERT_EQ(segment.Deliver({SystemNs(), kOffsetNs, 0, 0}), 0) << Report().cause;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    row = testing::ChronycRow(chronyd.Chronyc("sources"), "SHM", 2);
  }
  ASSERT_GE(row.size(), 9u) << chronyd.Chronyc("sources") << chronyd.Log();
  EXPECT_EQ(row[1], "*") << "SHM not selected:\n" << chronyd.Chronyc("sources") << chronyd.Log();
  // The offset takes the system clock to the true time, while chronyc shows how far the system
  // clock is ahead, hence the changed sign: -23,456,000 ns is expected as 0.023456 s, to within 1
  // us.
  EXPECT_NEAR(std::stod(row[8]), -kOffsetNs / 1e9, 1e-6) << chronyd.Chronyc("sources");
}

}  // namespace
}  // namespace telclock::platform
