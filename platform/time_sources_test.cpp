#include "platform/time_sources.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "app/errors.h"
#include "platform/clock_file.h"

namespace telclock::platform {
namespace {

TEST(TimeSourceFromEnvironmentTest, TheFileWhenNamedElseTheSystemClock) {
  const char* saved = std::getenv("TELCLOCK_CLOCK_FILE");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("TELCLOCK_CLOCK_FILE");
  EXPECT_NE(dynamic_cast<SystemTimeSource*>(TimeSourceFromEnvironment().get()), nullptr);
  setenv("TELCLOCK_CLOCK_FILE", "", 1);
  EXPECT_NE(dynamic_cast<SystemTimeSource*>(TimeSourceFromEnvironment().get()), nullptr);
  setenv("TELCLOCK_CLOCK_FILE", "/tmp/telclock-clock-never-written", 1);
  EXPECT_NE(dynamic_cast<FileTimeSource*>(TimeSourceFromEnvironment().get()), nullptr);
  if (restore) {
    setenv("TELCLOCK_CLOCK_FILE", restore->c_str(), 1);
  } else {
    unsetenv("TELCLOCK_CLOCK_FILE");
  }
}

int64_t Read(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The reading pair lies between readings of both clocks taken around it. A
// step of the system clock meanwhile (the machine's own time keeping) shows
// as a bracket turned round or wider than a millisecond: that try is taken
// again.
TEST(SystemTimeSourceTest, ReadsTheSystemClockWithTheMonotonic) {
  SystemTimeSource source;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int64_t utc_before = Read(CLOCK_REALTIME);
    const int64_t monotonic_before = Read(CLOCK_MONOTONIC);
    const ClockReading reading = source.ReadWithMonotonic();
    const int64_t monotonic_after = Read(CLOCK_MONOTONIC);
    const int64_t utc_after = Read(CLOCK_REALTIME);
    if (utc_after < utc_before || utc_after - utc_before > 1'000'000) continue;
    EXPECT_GE(reading.utc_ns, utc_before);
    EXPECT_LE(reading.utc_ns, utc_after);
    EXPECT_GE(reading.monotonic_ns, monotonic_before);
    EXPECT_LE(reading.monotonic_ns, monotonic_after);
    return;
  }
  FAIL() << "the system clock moved at every try";
}

TEST(SystemTimeSourceTest, TheStepRequestKeepsItsNanosecondsWithinTheSecond) {
  static const struct {
    int64_t offset_ns;
    time_t seconds;
    long nanoseconds;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      {-1, -1, 999'999'999},
      {3'599'959'465'000, 3599, 959'465'000},
      {-40'500'000, -1, 959'500'000},
      {-2'000'000'000, -2, 0},
  };
  for (const auto& c : cases) {
    const timex tx = StepRequest(c.offset_ns);
    EXPECT_EQ(tx.modes, ADJ_SETOFFSET | ADJ_NANO) << c.offset_ns;
    EXPECT_EQ(tx.time.tv_sec, c.seconds) << c.offset_ns;
    EXPECT_EQ(tx.time.tv_usec, c.nanoseconds) << c.offset_ns;
  }
}

// Without the right to set the clock (as an ordinary user) a set and a step
// are refused with code 70. The child gives up root first, so the system
// clock is never set.
TEST(SystemTimeSourceDeathTest, SettingWithoutTheRightIsPermissionDenied) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(99);
        SystemTimeSource source;
        _exit(source.Set(source.NowNs()));
      },
      ::testing::ExitedWithCode(err::kPermissionDenied), "");
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(99);
        SystemTimeSource source;
        _exit(source.Step(1'000'000));
      },
      ::testing::ExitedWithCode(err::kPermissionDenied), "");
}

}  // namespace
}  // namespace telclock::platform
