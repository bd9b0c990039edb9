#include "app/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

namespace telclock {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;
constexpr int64_t kHour = 3'600 * kSecond;

TEST(StepWordsTest, MillisecondsWithTheSign) {
  static const struct {
    int64_t step_ns;
    const char* words;
  } cases[] = {
      {0, "right to the millisecond"},
      {499'999, "right to the millisecond"},
      {-499'999, "right to the millisecond"},
      {500'000, "0.001 s slow"},
      {-8'500'000, "0.009 s fast"},
      {-8'400'000, "0.008 s fast"},
      {12 * kSecond + 345 * kMs, "12.345 s slow"},
      {59 * kSecond + 999 * kMs + 600'000, "0:01:00.000 slow"},
      {3 * kHour + 17 * 60 * kSecond + 42 * kSecond + 8 * kMs, "3:17:42.008 slow"},
      {-(10 * kHour + 5 * kSecond), "10:00:05.000 fast"},
      {-(24 * kHour + 1'500 * kMs), "1 day 0:00:01.500 fast"},
      {2 * 24 * kHour + 23 * kHour, "2 days 23:00:00.000 slow"},
  };
  for (const auto& c : cases) EXPECT_EQ(StepWords(c.step_ns), c.words) << c.step_ns;
  // The ends of the range give words, not a crash.
  EXPECT_TRUE(StepWords(std::numeric_limits<int64_t>::min()).ends_with(" fast"));
  EXPECT_TRUE(StepWords(std::numeric_limits<int64_t>::max()).ends_with(" slow"));
}

TEST(ReportLineTest, EveryForm) {
  RunReport set;
  set.clock_set = true;
  set.step_ns = 3 * kHour + 8 * kMs;
  set.device = "/dev/ttyACM0";
  set.time_line = "61396 356 172601 UTC *\r";

  RunReport busy;
  busy.outcome = "no connection";
  busy.cause = "BUSY";
  busy.device = "/dev/ttyACM0";

  RunReport missing;
  missing.outcome = "error 68";
  missing.device = "/dev/ttyS1";
  missing.cause = DeviceReason("/dev/ttyS1", ENOENT);

  RunReport half_set = busy;  // the time was set, then the date refused
  half_set.outcome = "error 5";
  half_set.cause = "the clock refused the date";
  half_set.clock_set = true;
  half_set.step_ns = -2 * kSecond;

  RunReport noisy = set;
  noisy.time_line = "\r61396 3\xFF" "6 172601 UTC\x1B[2J *\r";

  RunReport noted = busy;
  noted.note = "no raised priority";

  RunReport nothing;

  static const struct {
    const RunReport* report;
    int status;
    const char* line;
  } cases[] = {
      {&set, 0,
       "telclock: clock set, it was 3:00:00.008 slow (time line \"61396 356 172601 UTC\", "
       "/dev/ttyACM0)"},
      {&busy, 11, "telclock: no connection: BUSY (/dev/ttyACM0)"},
      {&missing, 68, "telclock: error 68: /dev/ttyS1: No such file or directory"},
      {&half_set, 5,
       "telclock: error 5: the clock refused the date; the clock was set, it was 2.000 s fast "
       "(/dev/ttyACM0)"},
      {&noisy, 0,
       "telclock: clock set, it was 3:00:00.008 slow (time line "
       "\"61396 3\\xFF6 172601 UTC\\x1B[2J\", /dev/ttyACM0)"},
      {&noted, 11, "telclock: no connection: BUSY (/dev/ttyACM0); no raised priority"},
      // A set clock with a stop after it is reported as the stop.
      {&set, 143, "telclock: ended with status 143; the clock was set, it was 3:00:00.008 slow "
                  "(/dev/ttyACM0)"},
      {&nothing, 1, "telclock: ended with status 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportLine("telclock", *c.report, c.status), c.line);
}

TEST(RunReportTest, CausesReplaceEachOtherAndKeepTheirErrno) {
  ResetReport();
  ReportDevice("/dev/ttyUSB0");
  ReportDeviceRefusal("/dev/ttyUSB0", EACCES);
  EXPECT_EQ(Report().cause, "/dev/ttyUSB0: Permission denied");
  EXPECT_EQ(Report().cause_errno, EACCES);
  ReportCause("held by another program");
  EXPECT_EQ(Report().cause, "held by another program");
  EXPECT_EQ(Report().cause_errno, 0);
  ResetReport();
  EXPECT_EQ(Report().device, "");
  EXPECT_EQ(Report().cause, "");
}

}  // namespace
}  // namespace telclock
