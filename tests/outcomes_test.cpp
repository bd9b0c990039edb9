// How a run's end reads to a script, beyond the table of every end in
// ends_test.cpp: the report line naming a stop signal, under the screen in
// screen mode and last in line mode; --version and unknown "--" options;
// TERM=dumb and NO_COLOR.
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

std::string TrapLine(int code) {
  return "Error " + std::to_string(code) + " has occurred! Program operation terminated.";
}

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
  // The harness runs the programs without CAP_SYS_NICE, which a failure's
  // line does not mention: only a set clock's timing depended on it.
  const std::string report = "telclock: no connection: BUSY (" + sim.Path() + ")";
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
      "telclkfd: no connection: NO CARRIER (" + sim.Path() + ")\n";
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
