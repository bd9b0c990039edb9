// The clock a run sets is exact UTC whatever TZ and /D say, and the screen
// shows the old and new values at UTC plus the /D hours: whole runs against
// modemsim's service at given dates (winter, summer, the days that summer
// time begins and ends, New Year's Eve across midnight), under TZ values that
// agree with /D and that do not.
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

constexpr Duration kRunLimit = 60s;

// The virtual clock at the start of every run: far from every service date,
// so that a clock left alone can never pass for one set.
const sys_seconds kOldClock =
    std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + 4h + 5min + 6s;

// modemsim's second MARK line: the mark of the time line a run uses.
std::optional<ModemSimMark> SecondMark(const std::vector<ModemSimLogLine>& log) {
  int seen = 0;
  for (const auto& line : log) {
    if (line.kind == "MARK" && seen++ == 1) return ParseModemSimMark(line);
  }
  return std::nullopt;
}

// The clock's texts, MM-DD-YYYY and HH:MM:SS.
std::string Texts(sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char s[40];
  std::snprintf(s, sizeof s, "%02u-%02u-%04d %02d:%02d:%02d", static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return s;
}

struct ZoneCase {
  const char* name;
  const char* program;
  const char* tz;     // nullptr: TZ unset
  const char* diff;   // the /D switch
  int hours;          // the local time's hours from UTC
  const char* start;  // the service's UTC at modemsim's start
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

const ZoneCase kZoneCases[] = {
    // Summer time in Berlin (UTC+2) while /D says +1: the clock must still
    // end at exact UTC, the screen at UTC+1.
    {"BerlinSummer", "telclock", "Europe/Berlin", "/D+1", 1, "2026-07-01 12:00:00"},
    {"BerlinWinter", "telclock", "Europe/Berlin", "/D+1", 1, "2026-01-15 12:00:00"},
    {"NewYorkSummer", "telclock", "America/New_York", "/D-5", -5, "2026-07-01 12:00:00"},
    {"NewYorkSummerTelclkfd", "telclkfd", "America/New_York", "/D-5", -5, "2026-07-01 12:00:00"},
    {"NewYorkWinter", "telclock", "America/New_York", "/D-5", -5, "2026-01-15 12:00:00"},
    // Summer time begins in Berlin at 01:00 UTC during the run, and ends in
    // New York at 06:00 UTC.
    {"BerlinSummerTimeBegins", "telclock", "Europe/Berlin", "/D+2", 2, "2026-03-29 00:59:52"},
    {"NewYorkSummerTimeEnds", "telclock", "America/New_York", "/D-4", -4, "2026-11-01 05:59:52"},
    // New Year's Eve: the service's UTC crosses midnight into 2027 during
    // the run, the local time at +9 is early afternoon.
    {"NewYearUtc", "telclock", "Asia/Tokyo", "/D+9", 9, "2026-12-31 23:59:52"},
    // The local time crosses midnight into 2027, UTC stays on 31 December.
    {"NewYearLocal", "telclock", nullptr, "/D+1", 1, "2026-12-31 22:59:52"},
    {"NewYearLocalBehind", "telclkfd", "UTC", "/D-5", -5, "2027-01-01 04:59:52"},
    // /D+0 shows UTC whatever TZ says.
    {"UtcUnderTokyo", "telclock", "Asia/Tokyo", "/D+0", 0, "2026-07-01 12:00:00"},
    // A difference beyond a day moves the date with the hour and still sets
    // exact UTC (once set 25 hours off, reported as success).
    {"MoreThanADayBehind", "telclock", nullptr, "/D-25", -25, "2026-07-01 12:00:00"},
    {"MoreThanADayAhead", "telclkfd", nullptr, "/D+25", 25, "2026-07-01 12:00:00"},
};

class ClockZoneTest : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(ClockZoneTest, SetsExactUtcAndShowsUtcPlusTheDifference) {
  const ZoneCase& c = GetParam();
  ModemSimRun sim("normal", {"--start", c.start, "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  const double old_set_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  clock.SetNow(std::chrono::system_clock::time_point(kOldClock));

  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  if (c.tz != nullptr) options.env.emplace_back("TZ", c.tz);
  TerminalRun run(ProgramPath(c.program), {"/N123", c.diff}, options);
  const int status = run.Wait(kRunLimit);
  const Screen screen = run.CurrentScreen();
  ASSERT_EQ(status, 0) << screen.Dump();

  const std::optional<ModemSimMark> mark = SecondMark(sim.Log());
  ASSERT_TRUE(mark.has_value()) << "no second mark in modemsim's log";

  // The clock file: the virtual clock counts UTC, so its offset is the
  // service's UTC less the real UTC, less the moments from the * to the
  // setting (a character time and the program's own work).
  const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
  ASSERT_TRUE(offset.has_value()) << "the clock file holds \"" << clock.Contents() << "\"";
  const double service_minus_real =
      std::chrono::duration<double>(mark->utc.time_since_epoch()).count() - mark->at;
  const double offset_s = std::chrono::duration<double>(*offset).count();
  EXPECT_LE(offset_s - service_minus_real, 0.002) << "the clock runs ahead of the service";
  EXPECT_GE(offset_s - service_minus_real, -1.0) << "the clock is behind the service";
  const double set_at = std::chrono::duration<double>(mark->utc.time_since_epoch()).count() - offset_s;

  // The summary's time and date rows: the old and the new values at UTC
  // plus the difference.
  int time_row = 0;
  for (int r = 11; r <= 25; ++r) {
    if (screen.Row(r).starts_with("Time  ")) time_row = r;
  }
  ASSERT_NE(time_row, 0) << screen.Dump();
  const std::string times = screen.Row(time_row);
  const std::string dates = screen.Row(time_row + 1);
  ASSERT_EQ(times.size(), 26u) << screen.Dump();
  ASSERT_EQ(dates.size(), 28u) << screen.Dump();
  const std::chrono::hours hours{c.hours};
  const sys_seconds new_expected = mark->utc + hours;
  const std::optional<sys_seconds> new_shown = ShownInstant(dates.substr(18, 10), times.substr(18, 8));
  ASSERT_TRUE(new_shown.has_value()) << screen.Dump();
  EXPECT_TRUE(*new_shown == new_expected || *new_shown == new_expected + 1s)
      << "new " << Texts(*new_shown) << ", expected " << Texts(new_expected) << "\n"
      << screen.Dump();
  const std::optional<sys_seconds> old_shown = ShownInstant(dates.substr(6, 10), times.substr(6, 8));
  ASSERT_TRUE(old_shown.has_value()) << screen.Dump();
  const double old_expected = std::chrono::duration<double>((kOldClock + hours).time_since_epoch())
                                  .count() +
                              (set_at - old_set_at);
  EXPECT_NEAR(std::chrono::duration<double>(old_shown->time_since_epoch()).count(), old_expected,
              2.0)
      << "old " << Texts(*old_shown) << ", expected about "
      << Texts(sys_seconds(std::chrono::seconds(static_cast<int64_t>(old_expected)))) << "\n"
      << screen.Dump();
}

INSTANTIATE_TEST_SUITE_P(Zones, ClockZoneTest, ::testing::ValuesIn(kZoneCases),
                         [](const ::testing::TestParamInfo<ZoneCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace telclock::e2e
