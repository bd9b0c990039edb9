// How a run's end reads to a script: the exit status and the one report line
// on standard error for every kind of end, with the screen as designed and
// nothing of the report on it; the line under the screen in screen mode and
// last in line mode; --version and unknown "--" options; TERM=dumb and
// NO_COLOR.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLimit = 90s;
constexpr std::string_view kDialling = "Now dialing time service...";
// The virtual clock of a run starts this far behind the real one.
constexpr auto kSlowBy = 3h + 17min + 42s;

std::string TrapLine(int code) {
  return "Error " + std::to_string(code) + " has occurred! Program operation terminated.";
}

// True when `text` is `pattern` with each 9 standing for any digit.
bool FitsPattern(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// `text` with every "@" replaced by `device`.
std::string WithDevice(std::string text, const std::string& device) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, device);
    at += device.size();
  }
  return text;
}

// Where the run's port leads.
enum class Port {
  kModem,      // modemsim with the row's scenario
  kMissing,    // a path where nothing is
  kHeld,       // a line another process holds (flock)
  kForbidden,  // a line only root may open; the run is the user nobody's
  kUnused,     // a line nobody answers, which the run must not open
};

struct End {
  const char* name;
  const char* program;
  Port port;
  const char* scenario;
  std::vector<std::string> sim_args;
  std::vector<std::string> args;
  bool garbage_clock;  // the clock file holds no number
  int status;
  // The report line after "<program>: " ("@" is the device): how it begins,
  // and what else it holds ("" for nothing more).
  const char* opening;
  const char* holds;
  // A row of the screen as designed for this end; nullptr: nothing drawn.
  std::string screen_row;
};

void PrintTo(const End& e, std::ostream* os) { *os << e.name; }

const End kEnds[] = {
    {"ClockSet", "telclock", Port::kModem, "normal", {}, {}, false, 0, "clock set to ",
     " UTC, it was 3:17:4", "Downloaded time and date successfully."},
    // The system clock counts UTC: the hour difference changes what is shown, not the step.
    {"ClockSetFossil", "telclkfd", Port::kModem, "normal", {}, {"/D+2"}, false, 0,
     "clock set to ", " UTC, it was 3:17:4", "Downloaded time and date successfully."},
    {"Silence", "telclock", Port::kModem, "silent", {}, {}, false, 10,
     "no response from modem: no OK from the modem within 5 s (@)", "", "No response from modem"},
    {"Busy", "telclkfd", Port::kModem, "busy", {}, {}, false, 11, "no connection: BUSY (@)", "",
     "No connection"},
    {"NoCarrier", "telclock", Port::kModem, "no-carrier", {}, {}, false, 11,
     "no connection: NO CARRIER (@)", "", "No connection"},
    {"NoMark", "telclock", Port::kModem, "no-mark", {}, {}, false, 12,
     "no time data: no time mark within 10 s (@)", "", "Connection error - no time data received"},
    {"MissingDevice", "telclock", Port::kMissing, nullptr, {}, {}, false, 68,
     "error 68: @: No such file or directory", "", TrapLine(68)},
    {"MissingDeviceFossil", "telclkfd", Port::kMissing, nullptr, {}, {}, false, 68,
     "error initializing FOSSIL port 0: @: No such file or directory", "",
     "Error initializing FOSSIL port 0"},
    {"DeviceHeld", "telclock", Port::kHeld, nullptr, {}, {}, false, 68,
     "error 68: @: held by another program", "", TrapLine(68)},
    {"NoPermission", "telclock", Port::kForbidden, nullptr, {}, {}, false, 70,
     "error 70: @: Permission denied", "", TrapLine(70)},
    {"NoPermissionFossil", "telclkfd", Port::kForbidden, nullptr, {}, {}, false, 70,
     "error initializing FOSSIL port 0: @: Permission denied", "",
     "Error initializing FOSSIL port 0"},
    {"CorruptClockFile", "telclock", Port::kModem, "normal", {}, {}, true, 75, "error 75: ",
     "clock: holds something other than one offset in nanoseconds", TrapLine(75)},
    // 00:00:05 UTC on 1 January 1993 less 4 hours: the date 01-00-1993 is refused.
    {"RefusedDate", "telclkfd", Port::kModem, "normal", {"--start", "1993-01-01 00:00:05"},
     {"/D-4"}, false, 5, "error 5: the clock refused", "(time line \"48988 001 0000", TrapLine(5)},
    {"IllegalPort", "telclock", Port::kUnused, nullptr, {}, {"/C3"}, false, 2,
     "illegal COM port: /C3", "", "Illegal COM port: 3"},
    {"UnknownOption", "telclock", Port::kUnused, nullptr, {}, {"--bogus", "/C1"}, false, 2,
     "unknown option '--bogus' (see 'telclock --help')", "", ""},
};

class EndTest : public ::testing::TestWithParam<End> {};

// Each end: its status, its one report line with its words and the device,
// the designed screen, and no trace of the report on the screen.
TEST_P(EndTest, StatusReportLineAndScreen) {
  const End& e = GetParam();
  if (e.port == Port::kForbidden && geteuid() != 0) {
    GTEST_SKIP() << "only root can run the program as another user";
  }
  std::unique_ptr<ModemSimRun> sim;
  std::unique_ptr<SilentLine> line;
  TempDir dir;
  std::string device;
  switch (e.port) {
    case Port::kModem: {
      std::vector<std::string> sim_args = {"--dial-delay", "0.2"};
      sim_args.insert(sim_args.end(), e.sim_args.begin(), e.sim_args.end());
      sim = std::make_unique<ModemSimRun>(e.scenario, sim_args);
      ASSERT_TRUE(sim->Ready());
      device = sim->Path();
      break;
    }
    case Port::kMissing:
      device = dir.File("ttyACM9");
      break;
    case Port::kHeld:
    case Port::kForbidden:
    case Port::kUnused:
      line = std::make_unique<SilentLine>();
      device = line->Path();
      break;
  }
  int holder = -1;
  if (e.port == Port::kHeld) {
    holder = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  if (e.port == Port::kForbidden) {
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);
  }

  VirtualClockFile clock;
  clock.SetNow(std::chrono::system_clock::now() - kSlowBy);
  if (e.garbage_clock) clock.SetContents("garbage\n");
  const std::string clock_before = clock.Contents();
  std::string program = ProgramPath(e.program);
  std::vector<std::string> args = e.args;
  if (e.port == Port::kForbidden) {
    // The user nobody may use the clock file, but not the device.
    const std::filesystem::path folder = std::filesystem::path(clock.Path()).parent_path();
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(clock.Path().c_str(), 0666), 0);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
    program = "/usr/bin/setpriv";
  }

  TerminalOptions options;
  options.env = PortsTo(device);
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  options.env.emplace_back("TZ", "UTC");
  TerminalRun run(program, args, options);
  const int status = run.Wait(kRunLimit);
  if (holder >= 0) close(holder);
  const Screen screen = run.CurrentScreen();
  const std::string errors = WithoutStamp(run.Errors());

  EXPECT_EQ(status, e.status) << errors << screen.Dump();
  const std::string opening = WithDevice(e.opening, device);
  ExpectReportLine(errors, e.program, opening, {}, e.name);
  EXPECT_NE(errors.find(WithDevice(e.holds, device)), std::string::npos)
      << e.name << ": \"" << errors << "\" does not hold \"" << WithDevice(e.holds, device) << "\"";
  if (e.status == 0) {
    // "clock set to 2026-12-26 03:15:42 UTC, it was 3:17:41.991 slow, step
    // +11861.991 s (time line "61396 356 172601 UTC", <device>)"
    EXPECT_TRUE(FitsPattern(errors.substr(0, errors.find(" (time line")),
                            std::string(e.program) +
                                ": clock set to 9999-99-99 99:99:99 UTC, it was 9:99:99.999 slow, "
                                "step +99999.999 s"))
        << errors;
    const size_t line_at = errors.find("(time line \"");
    ASSERT_NE(line_at, std::string::npos) << errors;
    constexpr std::string_view kTimeLine = "(time line \"99999 999 999999 UTC\", ";
    EXPECT_TRUE(FitsPattern(errors.substr(line_at, kTimeLine.size()), kTimeLine)) << errors;
    EXPECT_NE(errors.find("\", " + device + ")"), std::string::npos) << errors;
  }

  // The screen as designed; nothing of the report on it.
  if (e.screen_row.empty()) {
    EXPECT_EQ(run.RawOutput(), "") << e.name << ": drew something";
  } else {
    bool found = false;
    for (int r = 1; r <= screen.Rows() && !found; ++r) found = screen.Row(r) == e.screen_row;
    EXPECT_TRUE(found) << e.name << ": no row \"" << e.screen_row << "\"\n" << screen.Dump();
    EXPECT_EQ(run.RawOutput().find(std::string(e.program) + ":"), std::string::npos)
        << e.name << ": the report line went to the screen";
    EXPECT_TRUE(TerminalRestored(run)) << e.name;
  }
  if (e.port == Port::kUnused) {
    EXPECT_EQ(line->Opens(), 0) << e.name << ": the port was opened";
  }
  if (e.status != 0 && e.status != 5) {
    EXPECT_EQ(clock.Contents(), clock_before) << e.name << ": the clock was set";
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, EndTest, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<End>& param) {
                           return std::string(param.param.name);
                         });

// A stop signal: 128 plus its number, and the report line names the signal.
TEST(StopReportTest, NamesTheSignal) {
  SilentLine line;
  VirtualClockFile clock;
  TerminalOptions options;
  options.env = PortsTo(line.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  TerminalRun run(ProgramPath("telclock"), {}, options);
  ASSERT_TRUE(run.WaitForRowText(8, kDialling, 30s)) << run.CurrentScreen().Dump();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(20s), 128 + SIGTERM);
  ExpectReportLine(run.Errors(), "telclock", "stopped by SIGTERM (" + line.Path() + ")", {},
                   "SIGTERM");
}

// In screen mode the line stands under the screen, after the restore, in the
// terminal's own colours; the screen above it is as designed.
TEST(ReportPlaceTest, UnderTheScreenInScreenMode) {
  ModemSimRun sim("busy", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  TerminalOptions options;
  options.rows = 30;  // room below the screen: the line scrolls nothing away
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  options.errors_on_terminal = true;
  TerminalRun run(ProgramPath("telclock"), {}, options);
  EXPECT_EQ(run.Wait(kRunLimit), 11);
  const Screen screen = run.CurrentScreen();
  ExpectHeader(screen, Texts("telclock"), "busy");
  EXPECT_EQ(screen.Row(8), kDialling) << screen.Dump();
  int message = 0;
  for (int r = 11; r <= 25; ++r) {
    if (screen.Row(r) == "No connection") message = r;
  }
  ASSERT_NE(message, 0) << screen.Dump();
  // The harness runs the programs without CAP_SYS_NICE: the line says so.
  const std::string report = "telclock: no connection: BUSY (" + sim.Path() + "); no raised priority";
  EXPECT_EQ(screen.Row(message + 1), report.substr(0, 80)) << screen.Dump();
  for (int c = 1; c <= 8; ++c) {
    const ScreenCell& cell = screen.At(message + 1, c);
    EXPECT_TRUE(cell.fg == 7 && cell.bg == 0 && !cell.blink)
        << "column " << c << ": colour " << cell.fg << " on " << cell.bg;
  }
  // After the last of the restore's sequences (auto-wrap back on), and only
  // the line itself after it.
  const std::string raw = run.RawOutput();
  const size_t restored = raw.rfind("\x1b[?7h");
  ASSERT_NE(restored, std::string::npos);
  EXPECT_EQ(raw.substr(restored + 5), report + "\r\n");
  EXPECT_TRUE(TerminalRestored(run));
}

// In line mode, with standard error on the same log, the line is the last.
TEST(ReportPlaceTest, LastLineInLineMode) {
  ModemSimRun sim("no-carrier", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  Environment env = PortsTo(sim.Path());
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  PipeRun run("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", ProgramPath("telclkfd"), "/N123"}, env);
  EXPECT_EQ(run.Wait(kRunLimit), 11);
  const std::string out = run.Output();
  // Dated: the log has no dates of its own.
  const std::string last =
      "telclkfd: no connection: NO CARRIER (" + sim.Path() + "); no raised priority\n";
  const size_t line_at = out.rfind("\nNo connection\n");
  ASSERT_NE(line_at, std::string::npos) << out;
  const std::string stamped = out.substr(line_at + 15);
  EXPECT_TRUE(StartsWithStamp(stamped)) << out;
  EXPECT_EQ(WithoutStamp(stamped), last) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// --version and -V print the name and version and touch nothing; any other
// first argument starting with "--" is a command-line error.
TEST(LinuxOptionsTest, VersionAndUnknownOptions) {
  static const struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* errors;
  } cases[] = {
      {"telclock", {"--version"}, 0, "telclock 2.0\n", ""},
      {"telclkfd", {"-V", "/C1"}, 0, "telclkfd 2.0\n", ""},
      {"telclock", {"--bogus"}, 2, "", "telclock: unknown option '--bogus' (see 'telclock --help')\n"},
      {"telclkfd", {"--", "/C1"}, 2, "", "telclkfd: unknown option '--' (see 'telclkfd --help')\n"},
      {"telclkfd", {"--Version"}, 2, "",
       "telclkfd: unknown option '--Version' (see 'telclkfd --help')\n"},
  };
  for (const Case& c : cases) {
    const std::string context = std::string(c.program) + " " + c.args.front();
    SilentLine line;
    VirtualClockFile clock;
    Environment env = PortsTo(line.Path());
    env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    PipeRun run(ProgramPath(c.program), c.args, env);
    EXPECT_EQ(run.Wait(20s), c.status) << context;
    EXPECT_EQ(run.Output(), c.out) << context;
    EXPECT_EQ(run.Errors(), c.errors) << context;
    EXPECT_EQ(line.Opens(), 0) << context << ": the port was opened";
    EXPECT_FALSE(clock.Exists()) << context << ": the clock was touched";
  }
}

// "--" inside a switch is the design's: /N--5 dials "--5".
TEST(LinuxOptionsTest, DashesInsideASwitchKeepTheirMeaning) {
  ModemSimRun sim("busy", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  TerminalRun run(ProgramPath("telclock"), {"/N--5", "/D-2"}, options);
  EXPECT_EQ(run.Wait(kRunLimit), 11) << run.Errors();
  EXPECT_EQ(run.Row(5), " Dialing number: --5");
  EXPECT_EQ(run.Row(6), "Time difference: -2 hours");
  bool dialled = false;
  for (const ModemSimLogLine& l : sim.Log()) dialled |= l.kind == "CMD" && l.payload == "ATDT--5";
  EXPECT_TRUE(dialled) << "modemsim saw no ATDT--5";
}

// ---------------------------------------------------------------------------
// TERM=dumb and NO_COLOR.

bool HasControlSequence(const std::string& raw) { return raw.find('\x1b') != std::string::npos; }

// TERM=dumb is line mode on a terminal of any size, with no control sequence
// at all; the lines are the designed texts.
TEST(TerminalConventionTest, DumbTerminalIsLineMode) {
  SilentLine line;
  VirtualClockFile clock;
  TerminalOptions options;
  options.env = PortsTo(line.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  options.env.emplace_back("TERM", "dumb");
  TerminalRun run(ProgramPath("telclock"), {"/C3"}, options);
  EXPECT_EQ(run.Wait(20s), 2);
  const std::string raw = run.RawOutput();
  EXPECT_FALSE(HasControlSequence(raw)) << raw;
  EXPECT_TRUE(raw.starts_with("TELCLOCK 2.0 ")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\nIllegal COM port: 3\r\n")) << raw;
}

// A non-empty NO_COLOR: the screen drawn in the terminal's own colours, the
// trap's line still blinking; in line mode no attribute at all. An empty
// NO_COLOR counts as unset.
TEST(TerminalConventionTest, NoColorInScreenModeAndEmptyNoColor) {
  static const struct Case {
    const char* no_color;
    int rows;  // 25: screen mode; 24: line mode on the terminal
    bool colours;
  } cases[] = {{"1", 25, false}, {"", 25, true}, {"", 24, true}, {"yes", 24, false}};
  for (const Case& c : cases) {
    const std::string context =
        std::string("NO_COLOR='") + c.no_color + "' on " + std::to_string(c.rows) + " rows";
    TempDir dir;
    VirtualClockFile clock;
    TerminalOptions options;
    options.rows = c.rows;
    options.env = PortsTo(dir.File("ttyACM9"));
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    options.env.emplace_back("NO_COLOR", c.no_color);
    TerminalRun run(ProgramPath("telclock"), {}, options);
    EXPECT_EQ(run.Wait(20s), 68) << context;
    const Screen screen = run.CurrentScreen();
    int trap = 0;
    for (int r = 1; r <= screen.Rows(); ++r) {
      if (screen.Row(r) == TrapLine(68)) trap = r;
    }
    ASSERT_NE(trap, 0) << context << "\n" << screen.Dump();
    // Line mode without colours sends no attribute at all; screen mode keeps blinking.
    EXPECT_EQ(screen.At(trap, 1).blink, c.rows == 25 || c.colours) << context;
    EXPECT_EQ(screen.At(trap, 1).fg, c.colours ? 12 : 7) << context;
    // The separator row (yellow when coloured) above the trap's line.
    int separator = 0;
    for (int r = 1; r < trap; ++r) {
      if (screen.Row(r) == Separator()) separator = r;
    }
    ASSERT_NE(separator, 0) << context << "\n" << screen.Dump();
    EXPECT_EQ(screen.At(separator, 1).fg, c.colours ? 14 : 7) << context;
    if (c.rows == 25) {
      EXPECT_NE(run.RawOutput().find("\x1b[1;24r"), std::string::npos) << context << ": not screen mode";
    }
    EXPECT_TRUE(TerminalRestored(run)) << context;
  }
}

}  // namespace
}  // namespace telclock::e2e
