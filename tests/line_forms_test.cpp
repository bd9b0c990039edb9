// Both programs against both forms of the service's time line that modemsim
// sends: "MJD DDD HHMMSS UTC *" on one line, and the time code alone on its
// line with the `*` on the next. Each run ends with status 0 and the virtual
// clock set to the second of the mark that ended the time line it used.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

constexpr Duration kRunLimit = 60s;

// Far from the service's date, so that a clock left alone never passes for one set.
const sys_seconds kOldClock = std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + 4h;

struct FormCase {
  const char* name;
  const char* program;
  const char* format;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

const FormCase kFormCases[] = {
    {"TelclockOneLine", "telclock", "one-line"},
    {"TelclockTwoLine", "telclock", "two-line"},
    {"TelclkfdOneLine", "telclkfd", "one-line"},
    {"TelclkfdTwoLine", "telclkfd", "two-line"},
};

class LineFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(LineFormTest, SetsTheClockToTheMarksSecond) {
  const FormCase& c = GetParam();
  ModemSimRun sim("normal",
                  {"--format", c.format, "--start", "2026-07-01 12:00:00", "--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetNow(std::chrono::system_clock::time_point(kOldClock));

  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  TerminalRun run(ProgramPath(c.program), {"/N123", "/D+0"}, options);
  const int status = run.Wait(kRunLimit);
  const Screen screen = run.CurrentScreen();
  ASSERT_EQ(status, 0) << screen.Dump() << run.Errors();

  // The time line the run used is the one the last mark before its hang-up
  // ended: the second mark of the call.
  std::vector<ModemSimMark> marks;
  for (const ModemSimLogLine& line : sim.Log()) {
    if (line.kind == "MARK") {
      std::optional<ModemSimMark> mark = ParseModemSimMark(line);
      ASSERT_TRUE(mark.has_value()) << line.payload;
      marks.push_back(*mark);
    }
  }
  ASSERT_GE(marks.size(), 2u) << "modemsim's log has fewer than two marks";
  const ModemSimMark& used = marks[1];

  // The virtual clock counts UTC: its offset is the service's UTC less the
  // real UTC, less the moments from the * to the setting (a character time
  // and the program's own work).
  const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
  ASSERT_TRUE(offset.has_value()) << "the clock file holds \"" << clock.Contents() << "\"";
  const double service_minus_real =
      std::chrono::duration<double>(used.utc.time_since_epoch()).count() - used.at;
  const double offset_s = std::chrono::duration<double>(*offset).count();
  EXPECT_LE(offset_s - service_minus_real, 0.002) << "the clock runs ahead of the service";
  EXPECT_GE(offset_s - service_minus_real, -1.0) << "the clock is behind the service";

  // The summary's new time and date are those of the mark (or the second
  // after it, when the run's reading of its clock crossed one).
  int time_row = 0;
  for (int r = 11; r <= 25; ++r) {
    if (screen.Row(r).starts_with("Time  ")) time_row = r;
  }
  ASSERT_NE(time_row, 0) << screen.Dump();
  const std::string times = screen.Row(time_row);
  const std::string dates = screen.Row(time_row + 1);
  ASSERT_GE(times.size(), 26u) << screen.Dump();
  ASSERT_GE(dates.size(), 28u) << screen.Dump();
  const std::optional<sys_seconds> shown = ShownInstant(dates.substr(18, 10), times.substr(18, 8));
  ASSERT_TRUE(shown.has_value()) << screen.Dump();
  EXPECT_TRUE(*shown == used.utc || *shown == used.utc + 1s) << screen.Dump();

  // The lines went out in the form asked for: modemsim logs each once it is
  // sent whole, as the first was (the run may hang up before the last byte
  // of the one it used).
  const std::string sent = marks[0].fields + (c.format == std::string("two-line")
                                              ? " UTC\\r\\n*\\r\\n"
                                              : " UTC *\\r\\n");
  bool found = false;
  for (const ModemSimLogLine& line : sim.Log()) {
    found = found || (line.kind == "SEND" && line.payload == sent);
  }
  EXPECT_TRUE(found) << "modemsim's log has no SEND " << sent;

  // The screen's echo holds the service's time code as it was sent.
  EXPECT_TRUE(screen.Contains(used.fields + " UTC")) << used.fields << "\n" << screen.Dump();
}

INSTANTIATE_TEST_SUITE_P(Forms, LineFormTest, ::testing::ValuesIn(kFormCases),
                         [](const ::testing::TestParamInfo<FormCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace telclock::e2e
