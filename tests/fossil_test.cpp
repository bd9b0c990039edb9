// telclkfd end to end: through its FOSSIL driver for Linux to the modem
// simulator on a pseudo-terminal, with the screen rebuilt by libvterm and a
// virtual clock file. Every port the run is not meant to use is a silent line
// that counts its opens.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

// Generous: the sanitizer build under a parallel ctest on two cores.
constexpr Duration kStart = 30s;
constexpr Duration kWholeRun = 90s;
constexpr Duration kHangUp = 10s;

constexpr std::string_view kDialling = "Now dialing time service...";
constexpr std::string_view kFossilFailure = "Error initializing FOSSIL port";

// The clock starts 3 h 17 min 42 s slow, so that a run that sets it shows.
constexpr std::chrono::nanoseconds kSlowClock = -(3h + 17min + 42s);

// Screen colours (PC numbers).
constexpr int kTitle = 11;
constexpr int kInformation = 10;
constexpr int kFailure = 12;
constexpr int kSeparatorColour = 14;
constexpr int kValue = 15;

std::string Dump(const Screen& screen) {
  // Appended: g++ 12 at -O2 warns falsely (-Wrestrict) about "\n" + std::string.
  std::string dump(1, '\n');
  dump += screen.Dump();
  return dump;
}

// The identification line of the FOSSIL library: two blanks, then its name,
// its version and its date.
::testing::AssertionResult IsIdentificationLine(const std::string& row) {
  if (row.size() < 3 || row.compare(0, 2, "  ") != 0 || row[2] == ' ') {
    return ::testing::AssertionFailure() << "\"" << row << "\" does not begin with two blanks";
  }
  if (row.find("v2.0") == std::string::npos || row.find("23-Jun-92") == std::string::npos) {
    return ::testing::AssertionFailure() << "\"" << row << "\" lacks v2.0 or 23-Jun-92";
  }
  return ::testing::AssertionSuccess();
}

// Every visible character of the row is `fg`, blinking or not as asked.
::testing::AssertionResult RowInColour(const Screen& screen, int row, int fg, bool blink) {
  for (int c = 1; c <= screen.Columns(); ++c) {
    const ScreenCell& cell = screen.At(row, c);
    if (cell.text == " ") continue;
    if (cell.fg != fg || cell.blink != blink || cell.bg != 0) {
      return ::testing::AssertionFailure()
             << "row " << row << " column " << c << " \"" << cell.text << "\": colour " << cell.fg
             << (cell.blink ? " blinking" : "") << " on " << cell.bg << ", expected " << fg
             << (blink ? " blinking" : "") << " on 0";
    }
  }
  return ::testing::AssertionSuccess();
}

// Rows 1 to 10 of telclkfd once the dialling notice is up.
void ExpectFixedHeader(const Screen& screen, char port, const std::string& number,
                       const std::string& diff) {
  ExpectHeader(screen, Texts("telclkfd"), "header");
  ExpectRow(screen, 4, std::string("Using FOSSIL port: ") + port, kInformation, "summary");
  ExpectRow(screen, 5, "   Dialing number: " + number, kInformation, "summary");
  ExpectRow(screen, 6, "  Time difference: " + diff + " hours", kInformation, "summary");
  EXPECT_EQ(screen.Row(7), "");
  ExpectRow(screen, 8, std::string(kDialling), kTitle, "notice");
  EXPECT_EQ(screen.Row(9), "");
  ExpectRow(screen, 10, Separator(), kSeparatorColour, "separator");
}

// The screen stays, row 25 is whatever the run left there, the cursor waits
// at column 1 under the output and the terminal is usable again.
void ExpectLeftUsable(const TerminalRun& run) {
  const Screen screen = run.CurrentScreen();
  EXPECT_EQ(screen.Cursor().col, 1) << Dump(screen);
  EXPECT_GT(screen.Cursor().row, LastWrittenRow(screen)) << Dump(screen);
  EXPECT_TRUE(TerminalRestored(run));
}

// ---------------------------------------------------------------------------
// The modem simulator's log.

struct Mark {
  double at = 0;       // epoch seconds the * was written
  std::string fields;  // "MJD DDD HHMMSS" of the line it ends
};

std::vector<Mark> Marks(const ModemSimRun& sim) {
  std::vector<Mark> marks;
  for (const ModemSimLogLine& line : sim.Log()) {
    if (line.kind != "MARK") continue;
    const size_t space = line.payload.find(' ');
    if (space == std::string::npos) continue;
    marks.push_back({std::strtod(line.payload.c_str(), nullptr), line.payload.substr(space + 1)});
  }
  return marks;
}

std::optional<double> FirstTime(const ModemSimRun& sim, std::string_view kind) {
  for (const ModemSimLogLine& line : sim.Log()) {
    if (line.kind == kind) return line.time;
  }
  return std::nullopt;
}

bool Dialled(const ModemSimRun& sim) {
  for (const ModemSimLogLine& line : sim.Log()) {
    if (line.kind == "CMD" && line.payload.rfind("ATDT", 0) == 0) return true;
  }
  return false;
}

bool WaitUntilDialled(const ModemSimRun& sim, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Dialled(sim)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// "MJD DDD HHMMSS" as seconds since the epoch (UTC).
int64_t EpochOf(const std::string& fields) {
  const long mjd = std::strtol(fields.substr(0, 5).c_str(), nullptr, 10);
  const long hhmmss = std::strtol(fields.substr(10, 6).c_str(), nullptr, 10);
  return (mjd - 40587) * 86400 + hhmmss / 10000 * 3600 + hhmmss / 100 % 100 * 60 + hhmmss % 100;
}

// "MM-DD-YYYY" and "HH:MM:SS" of the UTC clock as seconds since the epoch.
std::optional<int64_t> EpochOf(const std::string& date, const std::string& time) {
  tm t{};
  if (std::sscanf(date.c_str(), "%2d-%2d-%4d", &t.tm_mon, &t.tm_mday, &t.tm_year) != 3 ||
      std::sscanf(time.c_str(), "%2d:%2d:%2d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3) {
    return std::nullopt;
  }
  t.tm_mon -= 1;
  t.tm_year -= 1900;
  return static_cast<int64_t>(timegm(&t));
}

double ModifiedAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// ---------------------------------------------------------------------------

// Every port on the silent line, the clock virtual and in UTC; `port` (a
// TELCLKFD_PORTn variable) on the simulated modem when there is one.
class TelclkfdTest : public ProgramTest {
 protected:
  TerminalOptions RunOptions(const std::string& port_variable, const std::string& device,
                             std::vector<ScreenTrigger> snapshots = {}) const {
    TerminalOptions options = Options(std::move(snapshots));
    options.env.emplace_back("TZ", "UTC");
    if (!port_variable.empty()) options.env.emplace_back(port_variable, device);
    return options;
  }
};

// A whole successful run: the screen from the first row to the last, the
// clock set from the service's line, and the line held until the end.
TEST_F(TelclkfdTest, SuccessfulRunSetsTheClockAndHangsUpAfterTheDisplay) {
  ModemSimRun sim("normal", {"--dial-delay", "0.2", "--start", "2030-01-01 02:00:00"});
  ASSERT_TRUE(sim.Ready());
  clock_.SetOffset(kSlowClock);
  const std::string number = TELCLOCK_DEFAULT_NUMBER;
  TerminalRun run(ProgramPath("telclkfd"), {"/C1", "/D-5"},
                  RunOptions("TELCLKFD_PORT1", sim.Path(),
                             {{13, "ATV1Q0E1Z"}, {24, " UTC *"}}));
  ASSERT_EQ(run.Wait(kWholeRun), 0) << Dump(run.CurrentScreen());

  const std::vector<Mark> marks = Marks(sim);
  ASSERT_GE(marks.size(), 2u) << "the service sent fewer than two marks";
  const std::string line1 = marks[0].fields + " UTC *";
  const std::string line2 = marks[1].fields + " UTC *";

  // The echo starts on row 13: row 11 keeps the identification line that the
  // bring-up wrote and row 12 stays empty.
  const std::optional<Screen> first = run.Snapshot(0);
  ASSERT_TRUE(first.has_value());
  ExpectFixedHeader(*first, '1', number, "-5");
  EXPECT_TRUE(IsIdentificationLine(first->Row(11))) << Dump(*first);
  EXPECT_EQ(first->Row(12), "") << Dump(*first);
  EXPECT_TRUE(first->Cursor().visible);

  // The whole echo, in bright white, before anything scrolls.
  const std::optional<Screen> echoed = run.Snapshot(1);
  ASSERT_TRUE(echoed.has_value());
  const std::vector<std::string> echo = {
      "ATV1Q0E1Z", "", "OK", "ATDT" + number, "", "CONNECT 1200", "",
      "TIME SERVICE SIMULATOR, 1200 BIT/S", "MJD DDD HHMMSS UTC, ON TIME AT THE MARK", "",
      line1, line2};
  ExpectFixedHeader(*echoed, '1', number, "-5");
  EXPECT_TRUE(IsIdentificationLine(echoed->Row(11))) << Dump(*echoed);
  EXPECT_EQ(echoed->Row(12), "");
  for (size_t i = 0; i < echo.size(); ++i) {
    const int row = 13 + static_cast<int>(i);
    ExpectRow(*echoed, row, echo[i], kValue, "echo");
  }
  EXPECT_EQ(echoed->Row(25), "") << "row 25 before the window scrolled";

  // The final block scrolled the window by its six lines.
  const Screen last = run.CurrentScreen();
  ExpectFixedHeader(last, '1', number, "-5");
  for (size_t i = 6; i < echo.size(); ++i) {
    ExpectRow(last, 7 + static_cast<int>(i), echo[i], kValue, "echo after the block");
  }
  // Row 25, blank since the run moved the terminal's content into the
  // scrollback, was blank still when the block's first line end scrolled it
  // up; the shell's row 25 is in the scrollback.
  EXPECT_EQ(last.Row(19), "") << Dump(last);
  ExpectEarlierContentInScrollback(run, "telclkfd");
  ExpectRow(last, 20, "Downloaded time and date successfully.", kTitle, "block");
  EXPECT_EQ(last.Row(21), "");
  ExpectRow(last, 22, "         Old         New", kInformation, "block");
  EXPECT_EQ(last.Row(25), "");
  EXPECT_EQ(last.Cursor().row, 25);

  // Time and date rows: the label in yellow, the old and new values in white
  // from columns 7 and 19.
  const std::string time_row = last.Row(23);
  const std::string date_row = last.Row(24);
  ASSERT_EQ(time_row.size(), 26u) << Dump(last);
  ASSERT_EQ(date_row.size(), 28u) << Dump(last);
  EXPECT_EQ(time_row.substr(0, 6), "Time  ");
  EXPECT_EQ(date_row.substr(0, 6), "Date  ");
  for (int row : {23, 24}) {
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(last.At(row, c).fg, kSeparatorColour) << row << "," << c;
    for (int c = 7; c <= static_cast<int>(last.Row(row).size()); ++c) {
      if (last.At(row, c).text != " ") {
        EXPECT_EQ(last.At(row, c).fg, kValue) << row << "," << c;
      }
    }
  }

  // The old values are the slow clock's, the new ones the second line of
  // the service five hours back: 31 December 2029, 21:00; both at UTC less
  // five hours.
  const int64_t expected_new = EpochOf(marks[1].fields) - 5 * 3600;
  const std::optional<int64_t> shown_new = EpochOf(date_row.substr(18, 10), time_row.substr(18, 8));
  ASSERT_TRUE(shown_new.has_value()) << Dump(last);
  EXPECT_GE(*shown_new, expected_new) << Dump(last);
  EXPECT_LE(*shown_new, expected_new + 2) << Dump(last);
  EXPECT_EQ(date_row.substr(18, 10), "12-31-2029");
  const std::optional<int64_t> shown_old = EpochOf(date_row.substr(6, 10), time_row.substr(6, 8));
  ASSERT_TRUE(shown_old.has_value()) << Dump(last);
  const double expected_old =
      marks[1].at + std::chrono::duration<double>(kSlowClock).count() - 5 * 3600;
  EXPECT_LT(std::fabs(static_cast<double>(*shown_old) - expected_old), 3.0) << Dump(last);

  // The clock file: the clock, which counts UTC, set to the line's second
  // just after the second mark.
  const std::optional<std::chrono::nanoseconds> offset = clock_.Offset();
  ASSERT_TRUE(offset.has_value()) << clock_.Contents();
  const double expected_offset = static_cast<double>(EpochOf(marks[1].fields)) - marks[1].at;
  const double set_offset = std::chrono::duration<double>(*offset).count();
  EXPECT_LT(set_offset, expected_offset + 0.1) << clock_.Contents();
  EXPECT_GT(set_offset, expected_offset - 2.0) << clock_.Contents();

  // The line went down only after the clock was set and the block shown.
  ASSERT_TRUE(sim.WaitForLog("HANGUP", kHangUp));
  const std::optional<double> hang_up = FirstTime(sim, "HANGUP");
  ASSERT_TRUE(hang_up.has_value());
  EXPECT_GT(*hang_up, ModifiedAt(clock_.Path())) << "hung up before the clock was set";
  EXPECT_GT(*hang_up, marks[1].at);
  EXPECT_EQ(line_.Opens(), 0) << "a port other than 1 was opened";
  ExpectLeftUsable(run);
}

// Ports the driver cannot bring up: the message in blinking light red, the
// run over with status 68, and no device touched.
struct BringUpCase {
  const char* name;
  const char* arg;
  char port;
  bool identification_shown;  // the library's line comes before the driver's answer
};

void PrintTo(const BringUpCase& c, std::ostream* os) { *os << c.name; }

class TelclkfdBringUpTest : public TelclkfdTest,
                            public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(TelclkfdBringUpTest, FailureEndsTheRunWithItsMessage) {
  const BringUpCase& c = GetParam();
  TempDir dir;
  const std::string missing = dir.File("no-such-device");
  TerminalOptions options = RunOptions("TELCLKFD_PORT1", missing);
  // Ports 8 and 9 do not exist for the driver, whatever the environment says.
  options.env.emplace_back("TELCLKFD_PORT8", line_.Path());
  options.env.emplace_back("TELCLKFD_PORT9", line_.Path());
  TerminalRun run(ProgramPath("telclkfd"), {c.arg}, options);
  ASSERT_EQ(run.Wait(kStart), 68) << Dump(run.CurrentScreen());

  const Screen screen = run.CurrentScreen();
  ExpectHeader(screen, Texts("telclkfd"), c.name);
  ExpectRow(screen, 4, std::string("Using FOSSIL port: ") + c.port, kInformation, c.name);
  ExpectRow(screen, 10, Separator(), kSeparatorColour, c.name);
  EXPECT_EQ(screen.Row(8), "") << "the dialogue began" << Dump(screen);

  int row = 11;
  if (c.identification_shown) {
    EXPECT_TRUE(IsIdentificationLine(screen.Row(row))) << Dump(screen);
    ++row;
  }
  EXPECT_EQ(screen.Row(row), "") << Dump(screen);
  ++row;
  const std::string message = std::string(kFossilFailure) + " " + c.port;
  EXPECT_EQ(screen.Row(row), message) << Dump(screen);
  EXPECT_TRUE(RowInColour(screen, row, kFailure, true)) << Dump(screen);
  // The number is written with its trailing blank, in the same colours.
  const ScreenCell& blank = screen.At(row, static_cast<int>(message.size()) + 1);
  EXPECT_TRUE(blank.fg == kFailure && blank.blink) << "no trailing blank after the number";
  EXPECT_EQ(screen.Row(row + 1), "") << Dump(screen);
  for (int r = row + 2; r <= 25; ++r) EXPECT_EQ(screen.Row(r), "") << "row " << r << Dump(screen);

  EXPECT_EQ(line_.Opens(), 0) << "a device was opened";
  struct stat st {};
  EXPECT_NE(lstat(missing.c_str(), &st), 0) << "the missing device was created";
  EXPECT_EQ(clock_.Offset(), std::optional<std::chrono::nanoseconds>(0ns));
  ExpectLeftUsable(run);
}

INSTANTIATE_TEST_SUITE_P(Ports, TelclkfdBringUpTest,
                         ::testing::Values(BringUpCase{"NoDevice", "/C1", '1', true},
                                           BringUpCase{"Port8", "/C8", '8', false},
                                           BringUpCase{"Port9", "/C9", '9', false}),
                         [](const ::testing::TestParamInfo<BringUpCase>& param) {
                           return param.param.name;
                         });

// Whatever the modem sends before the dialogue begins is thrown away: the
// RING lines of the pause never reach the screen, and the run succeeds.
TEST_F(TelclkfdTest, CharactersDuringThePauseAreDiscarded) {
  ModemSimRun sim("chatter", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  TerminalRun run(ProgramPath("telclkfd"), {},
                  RunOptions("TELCLKFD_PORT0", sim.Path(), {{13, "ATV1Q0E1Z"}}));
  ASSERT_EQ(run.Wait(kWholeRun), 0) << Dump(run.CurrentScreen());

  // The RING lines went out before the program sent its first byte.
  std::optional<double> ring;
  for (const ModemSimLogLine& line : sim.Log()) {
    if (line.kind == "SEND" && line.payload.find("RING") != std::string::npos) {
      ring = line.time;
      break;
    }
  }
  ASSERT_TRUE(ring.has_value()) << "the simulator sent no RING";
  const std::optional<double> first_byte = FirstTime(sim, "RX");
  ASSERT_TRUE(first_byte.has_value());
  EXPECT_LT(*ring, *first_byte);

  EXPECT_EQ(run.RawOutput().find("RING"), std::string::npos) << Dump(run.CurrentScreen());
  const std::optional<Screen> first = run.Snapshot(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(IsIdentificationLine(first->Row(11))) << Dump(*first);
  EXPECT_EQ(first->Row(12), "") << Dump(*first);
  EXPECT_EQ(first->Row(13), "ATV1Q0E1Z") << Dump(*first);
  EXPECT_TRUE(run.CurrentScreen().Contains("Downloaded time and date successfully."));
}

// Ctrl-C's signal in the middle of the dial wait: the shutdown hangs up, the
// clock stays as it was, and the status tells the signal.
TEST_F(TelclkfdTest, InterruptDuringTheDialHangsUp) {
  ModemSimRun sim("normal", {"--dial-delay", "60"});
  ASSERT_TRUE(sim.Ready());
  clock_.SetOffset(kSlowClock);
  const std::string clock_before = clock_.Contents();
  TerminalRun run(ProgramPath("telclkfd"), {}, RunOptions("TELCLKFD_PORT0", sim.Path()));
  ASSERT_TRUE(WaitUntilDialled(sim, kStart)) << Dump(run.CurrentScreen());
  const std::string dial = "ATDT" + std::string(TELCLOCK_DEFAULT_NUMBER);
  ASSERT_TRUE(run.WaitForScreenText(dial, kStart)) << Dump(run.CurrentScreen());
  EXPECT_FALSE(FirstTime(sim, "HANGUP").has_value());

  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(kStart), 128 + SIGINT);
  EXPECT_TRUE(sim.WaitForLog("HANGUP", kHangUp)) << "the line was not hung up";
  EXPECT_EQ(clock_.Contents(), clock_before);
  const Screen screen = run.CurrentScreen();
  ExpectFixedHeader(screen, '0', TELCLOCK_DEFAULT_NUMBER, "+0");
  EXPECT_TRUE(screen.Contains(dial));
  ExpectLeftUsable(run);
}

// A clock file that the run could not set ends it through the error trap
// before the bring-up: no call is placed that cannot end in a set clock, so
// port 0's device is never opened and the driver writes nothing.
TEST_F(TelclkfdTest, AnUnusableClockFileEndsTheRunBeforeTheBringUp) {
  clock_.SetContents("not a number\n");
  const auto started = std::chrono::steady_clock::now();
  TerminalRun run(ProgramPath("telclkfd"), {}, RunOptions("", ""));
  ASSERT_EQ(run.Wait(kStart), 75) << Dump(run.CurrentScreen());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kEndsAtOnce);

  // The window was still rows 1 to 24: the line end of the trap's line
  // scrolled the title away.
  const Screen screen = run.CurrentScreen();
  EXPECT_EQ(screen.Row(1), Separator()) << Dump(screen);
  EXPECT_EQ(screen.Row(3), "Using FOSSIL port: 0") << Dump(screen);
  EXPECT_EQ(screen.Row(7), "") << "the dialogue began" << Dump(screen);
  EXPECT_EQ(screen.Row(9), Separator()) << Dump(screen);
  for (int r = 10; r <= 22; ++r) EXPECT_EQ(screen.Row(r), "") << "row " << r << Dump(screen);
  EXPECT_EQ(screen.Row(23), "Error 75 has occurred! Program operation terminated.") << Dump(screen);
  EXPECT_TRUE(RowInColour(screen, 23, kFailure, true)) << Dump(screen);
  EXPECT_EQ(screen.Row(25), "");

  EXPECT_EQ(line_.Opens(), 0) << "port 0 was opened";
  EXPECT_EQ(line_.Received(), "") << "something was sent to the modem";
  EXPECT_EQ(clock_.Contents(), "not a number\n");
  ExpectLeftUsable(run);
}

}  // namespace
}  // namespace telclock::e2e
