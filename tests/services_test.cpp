// Both programs against each of modemsim's services (its own time code,
// ACTS and the European code) over a line 30 ms long each way, in the
// design's setting and the exact mode: each run sets the virtual clock to
// its time line's second at the instant that form marks, and its report
// line names the form. A line that is not of the form the user named is
// refused with the clock untouched.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLimit = 60s;
constexpr const char* kOldClock = "-3600000000000\n";  // an hour slow

struct ServiceCase {
  const char* name;
  const char* program;
  const char* service;  // modemsim's --service
  bool exact;
  const char* words;  // what the report line says of the service
  bool leap = false;  // modemsim's --leap
  const char* scenario = "normal";
  int samples = 1;  // the program's --samples
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

const ServiceCase kServiceCases[] = {
    {"TelclockDesign", "telclock", "design", false, ""},
    {"TelclockDesignExact", "telclock", "design", true, ""},
    {"TelclockActs", "telclock", "acts", false, "ACTS, mark *, advance 45.0 ms, DUT1 +0.1 s"},
    {"TelclkfdActs", "telclkfd", "acts", false, "ACTS, mark *, advance 45.0 ms, DUT1 +0.1 s"},
    {"TelclockActsExact", "telclock", "acts", true, "echo calibration took"},
    {"TelclkfdActsExact", "telclkfd", "acts", true, "echo calibration took"},
    {"TelclockEuropean", "telclock", "european", false, "European code, mark *, delay 0 ms"},
    {"TelclkfdEuropeanExact", "telclkfd", "european", true, "European code, mark *, delay 0 ms"},
    // A leap second announced still sets the clock, and the report says so.
    {"TelclockActsLeap", "telclock", "acts", false,
     "ACTS, mark *, advance 45.0 ms, DUT1 +0.1 s, leap second added at the end of this month", true},
    {"TelclkfdEuropeanLeap", "telclkfd", "european", false,
     "DUT1 +0.1 s, leap second added at the end of this month", true},
    // Noise on the line between the lines: each line is still its form's.
    {"TelclockActsExactNoise", "telclock", "acts", true, "echo calibration took", false, "noise"},
    {"TelclkfdEuropeanNoise", "telclkfd", "european", false, "European code, mark *", false,
     "noise"},
    // Several marks set the clock by the chosen mark's instant, as the exact
    // mode does, so ACTS's marks go back to the service there too.
    {"TelclockActsSamples", "telclock", "acts", false, "echo calibration took", false, "normal", 3},
};

// The report line's quoted time line, as it is written there: a quote and a
// backslash inside escaped, and \xHH for what is not printable.
std::string QuotedLine(const std::string& report) {
  const std::string opening = "time line \"";
  const size_t from = report.find(opening);
  if (from == std::string::npos) return {};
  const size_t start = from + opening.size();
  size_t end = start;
  while (end < report.size() && report[end] != '"') end += report[end] == '\\' ? 2 : 1;
  return report.substr(start, end - start);
}

// Whether modemsim's fields "MJD DDD HHMMSS" are those of the quoted line
// in the service's form: ACTS's and the European code's line is the quote's
// tail (48 and 63 characters without the mark and the blanks before it),
// after whatever noise came before it.
bool NamesFields(const std::string& quoted, const std::string& service,
                 const std::string& fields) {
  std::string mjd, hhmmss;
  if (service == "acts" && quoted.size() >= 48) {
    const std::string line = quoted.substr(quoted.size() - 48);
    mjd = line.substr(0, 5);
    hhmmss = line.substr(15, 2) + line.substr(18, 2) + line.substr(21, 2);
  } else if (service == "european" && quoted.size() >= 63) {
    const std::string line = quoted.substr(quoted.size() - 63);
    mjd = line.substr(49, 5);
    hhmmss = line.substr(45, 4) + line.substr(17, 2);
  } else {
    return quoted.starts_with(fields);
  }
  return fields.size() == 16 && fields.substr(0, 5) == mjd && fields.substr(10) == hhmmss;
}

class ServiceTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceTest, SetsTheClockAtTheFormsMark) {
  const ServiceCase& c = GetParam();
  std::vector<std::string> sim_args = {"--service", c.service, "--line-delay", "30",
                                       "--dial-delay", "0.2"};
  if (c.leap) sim_args.emplace_back("--leap");
  ModemSimRun sim(c.scenario, sim_args);
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  clock.SetContents(kOldClock);
  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  std::vector<std::string> args;
  if (c.exact) args.emplace_back("--exact");
  if (c.samples > 1) args.emplace_back("--samples=" + std::to_string(c.samples));
  args.insert(args.end(), {"/N123", "/D-5"});
  // Set by a mark's instant rather than at the line end.
  const bool at_instant = c.exact || c.samples > 1;
  TerminalRun run(ProgramPath(c.program), args, options);
  const int status = run.Wait(kRunLimit);
  const Screen screen = run.CurrentScreen();
  const std::string report = run.Errors();
  ASSERT_EQ(status, 0) << screen.Dump() << report;
  EXPECT_TRUE(screen.Contains("Downloaded time and date successfully.")) << screen.Dump();
  EXPECT_NE(report.find(c.words), std::string::npos) << report;

  // The mark of the time line the report quotes: the `*` or `#`, or for the
  // European code the CR after it, where its second begins.
  const std::string quoted = QuotedLine(report);
  const std::string service = c.service;
  const bool at_cr = service == "european" || !at_instant;
  std::optional<ModemSimMark> mark;
  std::optional<ModemSimMark> star;
  int echoes = 0;
  for (const auto& line : sim.Log()) {
    echoes += line.kind == "ECHO" ? 1 : 0;
    if (line.kind != "MARK" && line.kind != "MARKCR") continue;
    const std::optional<ModemSimMark> m = ParseModemSimMark(line);
    if (!m || !NamesFields(quoted, service, m->fields)) continue;
    if ((line.kind == "MARKCR") == at_cr) mark = m;
    if (line.kind == "MARK") star = m;
  }
  ASSERT_TRUE(mark.has_value()) << report;
  ASSERT_TRUE(star.has_value()) << report;

  // The clock read the line's second at that instant (the design's setting:
  // as the CR was taken, a moment after it came), never before it.
  const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
  ASSERT_TRUE(offset.has_value()) << clock.Contents();
  const double offset_s = std::chrono::duration<double>(*offset).count();
  const double at_mark =
      std::chrono::duration<double>(mark->utc.time_since_epoch()).count() - mark->at;
  EXPECT_LE(offset_s - at_mark, 0.002) << report << ": the clock is ahead of the mark";
  EXPECT_GE(offset_s - at_mark, -0.1) << report << ": the clock is behind the mark";

  // ACTS: only the exact mode echoes, and there the mark taken is a `#`,
  // sent early by half the measured round trip (the line's 60 ms and the
  // echo's turnaround), which reaches the program that turnaround's half
  // before its second and never sooner; the design's setting takes a `*`
  // sent 45 ms early, which reaches it no sooner than 15 ms before its
  // second here.
  const double star_early = std::chrono::duration<double>(star->utc.time_since_epoch()).count() -
                            star->at;
  if (service == "acts" && at_instant) {
    EXPECT_GT(echoes, 0);
    const std::string calibrated = "ACTS, mark #, advance ";
    const size_t at = report.find(calibrated);
    ASSERT_NE(at, std::string::npos) << report;
    const double advance_s = std::stod(report.substr(at + calibrated.size())) / 1000;
    EXPECT_GE(advance_s, 0.030) << report;
    // Never sooner (the advance is shown to a tenth of a millisecond).
    EXPECT_LE(star_early, advance_s - 0.030 + 0.0002) << report;
  } else {
    EXPECT_EQ(echoes, 0);
  }
  if (service == "acts" && !at_instant) {
    EXPECT_LE(star_early, 0.015 + 0.0002) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceTest, ::testing::ValuesIn(kServiceCases),
                         [](const ::testing::TestParamInfo<ServiceCase>& param) {
                           return std::string(param.param.name);
                         });

// A service whose lines are not of the form --service names: error 5, the
// clock untouched, the cause in the report line.
TEST(ServiceFormTest, ALineNotOfTheNamedFormIsRefusedWithTheClockUntouched) {
  static const struct {
    const char* sim_service;
    const char* named;
    const char* cause;
  } cases[] = {
      {"design", "--service=acts", "error 5: the line is not of the ACTS form"},
      {"acts", "--service=european", "error 5: the line is not of the European code's form"},
  };
  for (const auto& c : cases) {
    ModemSimRun sim("normal", {"--service", c.sim_service, "--dial-delay", "0.2"});
    ASSERT_TRUE(sim.Ready());
    VirtualClockFile clock;
    clock.SetContents(kOldClock);
    TerminalOptions options;
    options.env = PortsTo(sim.Path());
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    TerminalRun run(ProgramPath("telclock"), {c.named, "/N123"}, options);
    const int status = run.Wait(kRunLimit);
    const Screen screen = run.CurrentScreen();
    EXPECT_EQ(status, 5) << c.named << screen.Dump() << run.Errors();
    EXPECT_TRUE(screen.Contains("Error 5 has occurred! Program operation terminated."))
        << screen.Dump();
    EXPECT_NE(run.Errors().find(c.cause), std::string::npos) << run.Errors();
    EXPECT_EQ(clock.Contents(), kOldClock) << c.named;
  }
}

}  // namespace
}  // namespace telclock::e2e
