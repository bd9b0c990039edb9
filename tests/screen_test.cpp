// The fixed screen of both programs on an 80 by 25 terminal: the header and
// settings summary, the usage text, the port complaint, and the terminal as
// the run leaves it.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDraw = 20s;  // generous: the sanitizer build under a parallel ctest

std::string Digits(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>('0' + (i + 1) % 10);
  return s;
}

std::string Describe(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " '" + a + "'";
  return s;
}

// After an end: the screen stays (no alternate screen, whose end would take
// the output away), what the terminal showed before is in its scrollback and
// row 25 is blank (nothing was drawn there), the cursor waits at column 1
// under the output, and the terminal is usable.
void ExpectLeftUsable(const TerminalRun& run, const std::string& context) {
  std::string raw = run.RawOutput();
  for (const char* alternate : {"\x1b[?1049h", "\x1b[?1047h", "\x1b[?47h"}) {
    EXPECT_EQ(raw.find(alternate), std::string::npos) << context << ": alternate screen";
  }
  ExpectEarlierContentInScrollback(run, context);
  Screen screen = run.CurrentScreen();
  EXPECT_EQ(screen.Row(25), "") << context << "\n" << screen.Dump();
  EXPECT_EQ(screen.Cursor().col, 1) << context << "\n" << screen.Dump();
  EXPECT_GT(screen.Cursor().row, LastWrittenRow(screen)) << context << "\n" << screen.Dump();
  EXPECT_TRUE(TerminalRestored(run)) << context;
}

using SummaryTest = ProgramTest;

// Rows 1 to 10 as they stand when the second separator has been drawn.
TEST_F(SummaryTest, HeaderAndSettingsSummary) {
  const std::string sep = Separator();
  const std::string dflt = TELCLOCK_DEFAULT_NUMBER;
  static const struct Case {
    const char* program;
    std::vector<std::string> args;
    std::array<std::string, 6> rows_4_to_9;
  } cases[] = {
      {"telclock", {}, {" Using COM port: COM1", " Dialing number: " + dflt, "Time difference: +0 hours"}},
      {"telclock", {"/C2", "/N123", "/D-5"}, {" Using COM port: COM2", " Dialing number: 123", "Time difference: -5 hours"}},
      {"telclock", {"/c2/n5551234/d5"}, {" Using COM port: COM2", " Dialing number: 5551234", "Time difference: +5 hours"}},
      {"telclock", {"/D123", "/C12"}, {" Using COM port: COM1", " Dialing number: " + dflt, "Time difference: +12 hours"}},
      {"telclkfd", {}, {"Using FOSSIL port: 0", "   Dialing number: " + dflt, "  Time difference: +0 hours"}},
      {"telclkfd", {"/C3", "/D-5"}, {"Using FOSSIL port: 3", "   Dialing number: " + dflt, "  Time difference: -5 hours"}},
      {"telclkfd", {"/cx", "/N1"}, {"Using FOSSIL port: X", "   Dialing number: 1", "  Time difference: +0 hours"}},
      // A number that fills row 5 to column 80 takes one row; one digit more
      // and it starts on row 6, pushing the difference down. The separator
      // stays on row 10.
      {"telclock", {"/N" + Digits(63)}, {" Using COM port: COM1", " Dialing number: " + Digits(63), "Time difference: +0 hours"}},
      {"telclock", {"/N" + Digits(64)}, {" Using COM port: COM1", " Dialing number:", Digits(64), "Time difference: +0 hours"}},
      {"telclock", {"/N" + Digits(81)}, {" Using COM port: COM1", " Dialing number:", Digits(80), Digits(81).substr(80), "Time difference: +0 hours"}},
      {"telclkfd", {"/N" + Digits(62)}, {"Using FOSSIL port: 0", "   Dialing number:", Digits(62), "  Time difference: +0 hours"}},
  };
  for (const Case& c : cases) {
    const std::string context = Describe(c.program, c.args);
    TerminalRun run(ProgramPath(c.program), c.args, Options({{10, sep}}));
    ASSERT_TRUE(run.WaitForRowText(10, sep, kDraw)) << context << "\n" << run.CurrentScreen().Dump();
    run.Signal(SIGTERM);
    int status = run.Wait(kDraw);
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << context << ": status " << status;

    std::optional<Screen> drawn = run.Snapshot(0);
    ASSERT_TRUE(drawn.has_value()) << context;
    ExpectHeader(*drawn, Texts(c.program), context);
    for (int i = 0; i < 6; ++i) ExpectRow(*drawn, 4 + i, c.rows_4_to_9[i], 10, context);
    ExpectRow(*drawn, 10, sep, 14, context);
    for (int r = 11; r <= 24; ++r) EXPECT_EQ(drawn->Row(r), "") << context << ", row " << r;
    EXPECT_FALSE(drawn->Cursor().visible) << context;
    ExpectLeftUsable(run, context);
  }
}

// The 80 by 25 screen is the top-left corner of a larger terminal.
TEST_F(SummaryTest, LargerTerminalUsesTheTopLeftCorner) {
  const std::string sep = Separator();
  TerminalOptions options = Options({{10, sep}});
  options.rows = 40;
  options.columns = 132;
  TerminalRun run(ProgramPath("telclock"), {"/N123"}, options);
  ASSERT_TRUE(run.WaitForRowText(10, sep, kDraw)) << run.CurrentScreen().Dump();
  run.Signal(SIGTERM);
  run.Wait(kDraw);
  std::optional<Screen> drawn = run.Snapshot(0);
  ASSERT_TRUE(drawn.has_value());
  ExpectHeader(*drawn, Texts("telclock"), "telclock on 132x40");
  EXPECT_EQ(drawn->Row(5), " Dialing number: 123");
  EXPECT_EQ(drawn->Row(10), sep);
  for (int r = 11; r <= 40; ++r) EXPECT_EQ(drawn->Row(r), "") << "row " << r;
  EXPECT_EQ(run.Row(25), "");
  ExpectEarlierContentInScrollback(run, "telclock on 132x40");
  EXPECT_TRUE(TerminalRestored(run));
}

using UsageTest = ProgramTest;

TEST_F(UsageTest, HelpRequestShowsTheUsageAndEnds) {
  static const struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"telclock", {"?"}},          {"telclock", {"/C1", "?"}},    {"telclock", {"/N?"}},
      {"telclock", {"/C3", "?"}},   {"telclkfd", {"?"}},           {"telclkfd", {"/c2", "/d?"}},
  };
  for (const Case& c : cases) {
    const std::string context = Describe(c.program, c.args);
    const ProgramTexts& texts = Texts(c.program);
    TerminalRun run(ProgramPath(c.program), c.args, Options({{15, texts.usage[11]}}));
    EXPECT_EQ(run.Wait(kDraw), 0) << context;

    Screen screen = run.CurrentScreen();
    ExpectHeader(screen, texts, context);
    for (size_t i = 0; i < texts.usage.size(); ++i) {
      ExpectRow(screen, 4 + static_cast<int>(i), texts.usage[i], UsageColour(i), context);
    }
    for (int r = 16; r <= 24; ++r) EXPECT_EQ(screen.Row(r), "") << context << ", row " << r;
    std::optional<Screen> shown = run.Snapshot(0);
    ASSERT_TRUE(shown.has_value()) << context;
    EXPECT_FALSE(shown->Cursor().visible) << context << ": cursor shown during the usage text";
    EXPECT_EQ(screen.Cursor().row, 16) << context;
    ExpectLeftUsable(run, context);
    EXPECT_EQ(line_.Opens(), 0) << context << ": the port was opened";
  }
}

using PortComplaintTest = ProgramTest;

// telclock takes only COM1 and COM2; the complaint ends the run before the
// port is touched. (telclkfd takes any port: see the summary cases.)
TEST_F(PortComplaintTest, TelclockRefusesOtherPorts) {
  static const struct Case {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {
      {{"/C3"}, "3"}, {{"/Cx"}, "X"}, {{"/c0", "/N123"}, "0"}, {{"/C3", "/C1"}, "3"},
  };
  for (const Case& c : cases) {
    const std::string context = Describe("telclock", c.args);
    TerminalRun run(ProgramPath("telclock"), c.args, Options());
    EXPECT_EQ(run.Wait(kDraw), 2) << context;
    Screen screen = run.CurrentScreen();
    ExpectHeader(screen, Texts("telclock"), context);
    ExpectRow(screen, 4, std::string("Illegal COM port: ") + c.shown, 12, context);
    for (int r = 5; r <= 24; ++r) EXPECT_EQ(screen.Row(r), "") << context << ", row " << r;
    EXPECT_EQ(screen.Cursor().row, 5) << context;
    ExpectLeftUsable(run, context);
    EXPECT_EQ(line_.Opens(), 0) << context << ": the port was opened";
  }
}

}  // namespace
}  // namespace telclock::e2e
