// The Linux command line and the report line, end to end: an argument with a
// leading "-" that the programs do not know ends the run before anything is
// opened, wherever it stands; --device names the modem's device with the
// refusals of any other; and the report line stands alone in a log (dated,
// the device's hang-up and the midnight wrap named), but not in the journal.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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
constexpr std::string_view kTrap68 = "Error 68 has occurred! Program operation terminated.";
constexpr std::string_view kBringUpFailure = "Error initializing FOSSIL port 0";

// The refusal the program shows for a port it may not use.
std::string_view RefusalText(std::string_view program) {
  return program == "telclkfd" ? kBringUpFailure : kTrap68;
}

// Every port of both programs on `device`, and a virtual clock.
Environment PortsAndClock(const std::string& device, const std::string& clock) {
  Environment env = PortsTo(device);
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock);
  return env;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string d;
  for (const std::string& a : args) d += "[" + a + "]";
  return d;
}

// True when every byte but the final newline is printable ASCII.
bool PlainLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Unknown and malformed options.

// Wherever it stands, an option that the programs do not know, or a known one
// with a malformed value, is status 2 with one plain line on standard error:
// no screen, no device opened (not even one that --device names before it), no
// clock touched. The argument is quoted as the report line writes texts, so a
// terminal's control sequence or a line end in it never reaches standard error.
TEST(UnknownOptionTest, AnywhereIsStatusTwoWithNothingOpened) {
  SilentLine line;
  static const struct {
    std::vector<std::string> args;
    const char* quoted;  // what the line must hold
  } kCases[] = {
      {{"-x"}, "unknown option '-x'"},
      {{"/C1", "-x", "/D-5"}, "unknown option '-x'"},
      {{"/C1", "/N5551234", "-v"}, "unknown option '-v'"},
      {{"-help"}, "unknown option '-help'"},
      {{"/D", "-5"}, "unknown option '-5'"},
      {{"-"}, "unknown option '-'"},
      {{"--exact", "--bogus"}, "unknown option '--bogus'"},
      {{"--device=@", "-x"}, "unknown option '-x'"},
      {{"--\x1B]0;TITLE\a\x1B[2J"}, "unknown option '--\\x1B]0;TITLE\\x07\\x1B[2J'"},
      {{"--a\nb"}, "unknown option '--a\\x0Ab'"},
      {{"--delay=abc"}, "invalid delay 'abc'"},
      {{"/C1", "--delay", "1001"}, "invalid delay '1001'"},
      {{"--device"}, "option '--device' needs a device path"},
      {{"--exact=1"}, "option '--exact' takes no value"},
  };
  for (const char* program : {"telclock", "telclkfd"}) {
    for (const auto& c : kCases) {
      std::vector<std::string> args = c.args;
      for (std::string& a : args) {
        if (a == "--device=@") a = "--device=" + line.Path();
      }
      const std::string context = std::string(program) + " " + Describe(args);
      VirtualClockFile clock;
      PipeRun run(ProgramPath(program), args, PortsAndClock(line.Path(), clock.Path()));
      EXPECT_EQ(run.Wait(20s), 2) << context;
      EXPECT_EQ(run.Output(), "") << context;
      const std::string errors = run.Errors();
      EXPECT_TRUE(PlainLine(errors)) << context << ": \"" << errors << "\"";
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << context << ": not one line";
      const std::string expected = std::string(program) + ": " + c.quoted;
      EXPECT_TRUE(errors.starts_with(expected)) << context << ": \"" << errors << "\"";
      EXPECT_TRUE(errors.ends_with("(see '" + std::string(program) + " --help')\n"))
          << context << ": \"" << errors << "\"";
      EXPECT_FALSE(clock.Exists()) << context << ": the clock was touched";
    }
  }
  EXPECT_EQ(line.Opens(), 0) << "a port was opened";
}

// On a terminal as well: the complaint writes nothing to the screen, and the
// terminal's title and contents are untouched by the argument.
TEST(UnknownOptionTest, OnATerminalTheScreenStaysUntouched) {
  SilentLine line;
  VirtualClockFile clock;
  TerminalOptions options;
  options.env = PortsAndClock(line.Path(), clock.Path());
  options.errors_on_terminal = true;
  options.preshown = "prompt$ ";
  TerminalRun run(ProgramPath("telclock"), {"/C1", "--\x1B]0;TITLE\a\x1B[2J"}, options);
  EXPECT_EQ(run.Wait(20s), 2);
  const std::string raw = run.RawOutput();
  EXPECT_EQ(raw.find('\x1B'), std::string::npos) << raw;
  EXPECT_EQ(raw.find('\a'), std::string::npos) << raw;
  EXPECT_TRUE(run.CurrentScreen().Row(1).starts_with("prompt$ telclock: unknown option '--"))
      << run.CurrentScreen().Dump();
  EXPECT_EQ(line.Opens(), 0);
}

// ---------------------------------------------------------------------------
// --help.

// --help and -h, wherever they stand, print the help on standard output and
// end with status 0: no screen (not even on a terminal), no report line, no
// port opened, the clock untouched. The help names the options and the
// manual page; "?" keeps the usage screen (UsageTest).
TEST(HelpOptionTest, PrintsTheHelpOnStandardOutputAndOpensNothing) {
  SilentLine line;
  static const std::vector<std::string> kArgs[] = {{"--help"}, {"-h"}, {"/C1", "/D-5", "--help"}};
  for (const char* program : {"telclock", "telclkfd"}) {
    for (const auto& args : kArgs) {
      const std::string context = std::string(program) + " " + Describe(args);
      VirtualClockFile clock;
      PipeRun run(ProgramPath(program), args, PortsAndClock(line.Path(), clock.Path()));
      EXPECT_EQ(run.Wait(20s), 0) << context;
      const std::string out = run.Output();
      EXPECT_TRUE(out.starts_with("Usage: " + std::string(program) + " [OPTION]...")) << out;
      for (const char* named : {"--trace=FILE", "--init=CMDS", "--quiet", "--exact",
                                "Exit status:", "TELCLOCK_CLOCK_FILE"}) {
        EXPECT_NE(out.find(named), std::string::npos) << context << ": " << named;
      }
      EXPECT_TRUE(out.ends_with("man " + std::string(program) + "\n")) << context;
      EXPECT_EQ(run.Errors(), "") << context;
      EXPECT_FALSE(clock.Exists()) << context;
    }
  }
  EXPECT_EQ(line.Opens(), 0);

  VirtualClockFile clock;
  TerminalOptions options;
  options.env = PortsAndClock(line.Path(), clock.Path());
  options.errors_on_terminal = true;
  TerminalRun run(ProgramPath("telclock"), {"-h"}, options);
  EXPECT_EQ(run.Wait(20s), 0);
  EXPECT_EQ(run.RawOutput().find('\x1B'), std::string::npos) << run.RawOutput();
  EXPECT_TRUE(run.RawOutput().starts_with("Usage: telclock")) << run.RawOutput();
  EXPECT_EQ(line.Opens(), 0);
}

// ---------------------------------------------------------------------------
// --device.

// --device names the modem in place of the port's device, in both of its
// forms and for both programs; the port's own device (here a line nobody
// answers) is never opened, and the screen shows the design's summary, the
// option taken out of the command tail.
TEST(DeviceOptionTest, NamesTheModemInPlaceOfThePortsDevice) {
  static const struct {
    const char* program;
    bool separate;      // "--device PATH" rather than "--device=PATH"
    const char* shown;  // the summary's port line
  } kCases[] = {
      {"telclock", false, "Using COM port: COM2"},
      {"telclock", true, "Using COM port: COM2"},
      {"telclkfd", false, "Using FOSSIL port: 2"},
      {"telclkfd", true, "Using FOSSIL port: 2"},
  };
  for (const auto& c : kCases) {
    const std::string context = std::string(c.program) + (c.separate ? " --device PATH" : " --device=PATH");
    ModemSimRun sim("normal", {"--dial-delay", "0.2"});
    ASSERT_TRUE(sim.Ready());
    SilentLine unused;
    VirtualClockFile clock;
    clock.SetOffset(-3600s);
    std::vector<std::string> args = {"/c2"};
    if (c.separate) {
      args.insert(args.end(), {"--device", sim.Path()});
    } else {
      args.push_back("--device=" + sim.Path());
    }
    args.push_back("/d+0");
    PipeRun run(ProgramPath(c.program), args, PortsAndClock(unused.Path(), clock.Path()));
    ASSERT_EQ(run.Wait(kRunLimit), 0) << context << "\n" << run.Output() << run.Errors();
    const std::string out = run.Output();
    EXPECT_NE(out.find(c.shown), std::string::npos) << context << "\n" << out;
    EXPECT_NE(out.find("Time difference: +0 hours"), std::string::npos) << context << "\n" << out;
    EXPECT_EQ(out.find("--DEVICE"), std::string::npos) << context << "\n" << out;
    EXPECT_EQ(out.find("--device"), std::string::npos) << context << "\n" << out;
    ExpectReportLine(run.Errors(), c.program, "clock set to ", sim.Path(), context);
    EXPECT_EQ(unused.Opens(), 0) << context << ": the port's own device was opened";
    const std::optional<std::chrono::nanoseconds> offset = clock.Offset();
    ASSERT_TRUE(offset.has_value()) << context;
    EXPECT_LT(std::chrono::abs(*offset), 2s) << context << ": the clock was not set";
  }
}

// A device that --device names meets the refusals of any other: the
// program's own terminal is never opened, and a device another program holds
// is a port in use. Both end in 68 (telclkfd: its bring-up failure).
TEST(DeviceOptionTest, MeetsTheRefusalsOfAnyDevice) {
  for (const char* program : {"telclock", "telclkfd"}) {
    SilentLine elsewhere;
    VirtualClockFile clock;
    {
      TerminalOptions options;
      options.env = PortsAndClock(elsewhere.Path(), clock.Path());
      TerminalRun run(ProgramPath(program), {"--device=/dev/tty"}, options);
      EXPECT_EQ(run.Wait(30s), 68) << program << "\n" << run.CurrentScreen().Dump();
      EXPECT_TRUE(run.CurrentScreen().Contains(RefusalText(program)))
          << program << "\n" << run.CurrentScreen().Dump();
      EXPECT_NE(run.Errors().find("/dev/tty: is the program's own terminal"), std::string::npos)
          << program << "\n" << run.Errors();
      EXPECT_EQ(run.RawOutput().find("ATV1Q0E1Z"), std::string::npos) << program;
    }
    {
      SilentLine held;
      const int holder = open(held.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
      PipeRun run(ProgramPath(program), {"--device", held.Path()},
                  PortsAndClock(elsewhere.Path(), clock.Path()));
      EXPECT_EQ(run.Wait(30s), 68) << program << "\n" << run.Output();
      EXPECT_NE(run.Errors().find(held.Path() + ": held by another program"), std::string::npos)
          << program << "\n" << run.Errors();
      EXPECT_EQ(held.Received(), "") << program << ": something was sent";
      close(holder);
    }
    EXPECT_EQ(elsewhere.Opens(), 0) << program << ": the port's own device was opened";
    EXPECT_FALSE(clock.Exists()) << program;
  }
}

// A copy of the program with a file capability, run by the user nobody,
// ignores --device as it ignores the device variables, writes no --trace,
// and dials the build's number whatever /N and --init say, or its caller could reach a "service" of
// their own (a second line, a PBX) and set the system clock to any time: it
// opens its built-in device, dials the build's number there, and its report
// line says what was ignored. The built-in device's modem answers BUSY, so no
// clock is set.
TEST(DeviceOptionTest, AFileCapabilityIgnoresTheCallersDeviceAndNumber) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs root and " << kSetpriv;

  const std::string fixed = TELCLOCK_E2E_FIXED_DEVICES;
  // The second port of each, so that the built-in device's link is not the
  // one that the other file-capability test makes at the same time.
  static const struct {
    const char* program;
    const char* copy_of;
    const char* port;
    const char* builtin;  // in the fixed folder
  } kCases[] = {
      {"telclock", TELCLOCK_E2E_TELCLOCK_FIXED, "/C2", "com2"},
      {"telclkfd", TELCLOCK_E2E_TELCLKFD_FIXED, "/C1", "port1"},
  };
  const std::string kCallersNumber = "5551234567";
  for (const auto& c : kCases) {
    const CapabilityCopy copy_of(c.copy_of, c.program);
    if (!copy_of.ok()) GTEST_SKIP() << copy_of.Why();
    const std::string& copy = copy_of.Path();
    ModemSimRun sim("busy");
    ASSERT_TRUE(sim.Ready());
    const BuiltinLink builtin_device(fixed + "/" + c.builtin, sim.Path());
    ASSERT_TRUE(builtin_device.ok());
    const std::string& builtin = builtin_device.Path();
    SilentLine named_line;
    ASSERT_TRUE(GiveToNobody(named_line));
    // A trace the caller could write, which the program would write with
    // its owner's rights: never made.
    TempDir trace_dir;
    ASSERT_EQ(chmod(trace_dir.Path().c_str(), 0777), 0);
    const std::string trace = trace_dir.Path() + "/trace";

    PipeRun run(kSetpriv,
                {"--reuid=65534", "--regid=65534", "--clear-groups", copy, c.port,
                 "/N" + kCallersNumber + ";", "--device=" + named_line.Path(), "--delay=500",
                 "--init=DT5559999;", "--trace=" + trace},
                PortsTo(named_line.Path()));
    EXPECT_EQ(run.Wait(60s), 11) << c.program << "\n" << run.Output() << run.Errors();
    EXPECT_EQ(named_line.Opens(), 0) << c.program << ": the device --device names was opened";
    bool dialled_the_builds = false;
    for (const ModemSimLogLine& line : sim.Log()) {
      if (line.kind != "CMD") continue;
      dialled_the_builds = dialled_the_builds || line.payload == std::string("ATDT") + TELCLOCK_DEFAULT_NUMBER;
      EXPECT_EQ(line.payload.find(kCallersNumber), std::string::npos) << c.program << ": " << line.payload;
      EXPECT_EQ(line.payload.find("5559999"), std::string::npos) << c.program << ": " << line.payload;
    }
    EXPECT_TRUE(dialled_the_builds) << c.program << ": the build's number was not dialled";
    EXPECT_NE(run.Output().find(std::string("Dialing number: ") + TELCLOCK_DEFAULT_NUMBER),
              std::string::npos)
        << c.program << "\n" << run.Output();
    const std::string errors = WithoutStamp(run.Errors());
    struct stat traced {};
    EXPECT_NE(stat(trace.c_str(), &traced), 0) << c.program << ": the trace was written";
    EXPECT_NE(errors.find("(" + builtin + "); --device, --delay, --init, --trace and /N ignored: the "
                          "program runs with privileges its caller lacks"),
              std::string::npos)
        << c.program << "\n" << errors;
  }
}

// ---------------------------------------------------------------------------
// The report line in a log.

// The date and time of the stamp, as seconds since 1970; -1 when it has none.
time_t StampTime(const std::string& errors) {
  if (!StartsWithStamp(errors)) return -1;
  tm fields{};
  if (strptime(errors.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields) == nullptr) return -1;
  return timegm(&fields);
}

// In a log (standard error a pipe or a file) the line starts with the UTC
// date and time of the run's end, from the system clock, whatever the virtual
// clock, TZ and /D say. In the journal (JOURNAL_STREAM naming standard error)
// and on a terminal it does not: both date their lines themselves.
TEST(DatedReportTest, InALogButNotInTheJournalNorOnATerminal) {
  static const struct {
    const char* name;
    const char* journal;  // the JOURNAL_STREAM the shell sets: "" none, "@" stderr's own
    bool dated;
  } kCases[] = {
      {"pipe", "", true},
      {"journal", "@", false},
      {"another file in the journal", "1:2", true},
      {"a malformed JOURNAL_STREAM", "garbage", true},
  };
  for (const auto& c : kCases) {
    VirtualClockFile clock;
    clock.SetOffset(std::chrono::hours(-49));  // the run's own clock reads two days behind
    Environment env = PortsAndClock("/nonexistent/modem", clock.Path());
    env.emplace_back("TZ", "America/New_York");
    std::string script = "exec \"$0\" \"$@\"";
    if (std::string_view(c.journal) == "@") {
      script = "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/fd/2) && export JOURNAL_STREAM && " + script;
    } else if (*c.journal != '\0') {
      env.emplace_back("JOURNAL_STREAM", c.journal);
    }
    const time_t before = std::time(nullptr);
    PipeRun run("/bin/sh", {"-c", script, ProgramPath("telclock"), "/C3", "/D-5"}, env);
    EXPECT_EQ(run.Wait(20s), 2) << c.name << "\n" << run.Errors();
    const time_t after = std::time(nullptr);
    std::string errors = run.Errors();
    // The journal's line starts with its priority instead (JournalTest).
    if (!c.dated) {
      EXPECT_TRUE(errors.starts_with("<3>")) << c.name << ": \"" << errors << "\"";
      errors.erase(0, 3);
    }
    ExpectReportLine(errors, "telclock", "illegal COM port: /C3", {}, c.name);
    if (c.dated) {
      const time_t stamp = StampTime(errors);
      EXPECT_GE(stamp, before) << c.name << ": \"" << errors << "\"";
      EXPECT_LE(stamp, after) << c.name << ": \"" << errors << "\"";
    } else {
      EXPECT_TRUE(errors.starts_with("telclock: ")) << c.name << ": \"" << errors << "\"";
    }
  }
  // Standard error on the terminal.
  TerminalOptions options;
  options.env = PortsTo("/nonexistent/modem");
  options.errors_on_terminal = true;
  TerminalRun run(ProgramPath("telclock"), {"/C3"}, options);
  EXPECT_EQ(run.Wait(20s), 2);
  const std::string raw = run.RawOutput();
  const size_t line_at = raw.rfind("telclock: illegal COM port");
  ASSERT_NE(line_at, std::string::npos) << raw;
  EXPECT_FALSE(line_at >= 21 && StartsWithStamp(std::string_view(raw).substr(line_at - 21)))
      << raw;
}

// A run begun less than 45 s before local midnight (UTC plus /D): the
// designed wrap of the wait's deadline ends the wait for CONNECT at once, and
// the report line says so instead of a plain time-out.
TEST(DatedReportTest, AWaitCutShortByTheMidnightWrapSaysSo) {
  ModemSimRun sim("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  // 18:59:35 UTC, 23:59:35 at /D+5: the dial's wait begins some 6 s later,
  // well inside the last 45 s of the local day, and the wait for OK (5 s) ends
  // before them.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  clock.SetNow(today + 18h + 59min + 35s);
  PipeRun run(ProgramPath("telclock"), {"/D+5"}, PortsAndClock(sim.Path(), clock.Path()));
  EXPECT_EQ(run.Wait(kRunLimit), 11) << run.Output();
  ExpectReportLine(run.Errors(), "telclock",
                   "no connection: no CONNECT within 45 s, cut short by the midnight wrap: the "
                   "wait began less than 45 s before local midnight",
                   sim.Path(), "midnight");
}

}  // namespace
}  // namespace telclock::e2e
