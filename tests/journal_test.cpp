// The programs' lines where the journal takes them (JOURNAL_STREAM), with
// --quiet, and on a terminal of 80 by 25: each journal line carries its
// priority, --quiet writes the report line alone, and the report line under
// the screen takes one row, so the screen's title stays in view.
#include <chrono>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Both outputs on the stream that JOURNAL_STREAM names, as systemd starts a
// service: standard output joins standard error.
PipeRun JournalRun(const std::vector<std::string>& args, Environment env) {
  std::vector<std::string> sh = {
      "-c",
      "exec 1>&2 && JOURNAL_STREAM=$(stat -L -c %d:%i /dev/fd/2) && export JOURNAL_STREAM && "
      "exec \"$0\" \"$@\"",
      ProgramPath("telclock")};
  sh.insert(sh.end(), args.begin(), args.end());
  return PipeRun("/bin/sh", sh, std::move(env));
}

// Every line in the journal starts with its priority: the modem's echo is
// detail (<7>), the other lines of line mode and a set clock's report line
// information (<6>), a failure's report line an error (<3>).
TEST(JournalTest, EveryLineCarriesItsPriority) {
  ModemSimRun sim("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  Environment env = PortsTo(sim.Path());
  env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  PipeRun run = JournalRun({"/N123"}, env);
  EXPECT_EQ(run.Wait(60s), 0) << run.Errors();
  const std::vector<std::string> lines = SplitLines(run.Errors());
  ASSERT_GE(lines.size(), 20u) << run.Errors();
  EXPECT_EQ(run.Output(), "");
  std::string priorities;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with("<6>") || line.starts_with("<7>")) << line;
    priorities += line[1];
  }
  // The header and summary, then the dialogue's echo, then the setting.
  EXPECT_EQ(lines[0].rfind("<6>TELCLOCK 2.0 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[7], "<6>Now dialing time service...");
  EXPECT_EQ(lines[8], "<7>ATV1Q0E1Z");
  EXPECT_EQ(lines[11], "<7>ATDT123");
  EXPECT_TRUE(lines.back().starts_with("<6>telclock: clock set to ")) << lines.back();
  const size_t echo_end = priorities.find_last_of('7');
  EXPECT_EQ(priorities.find_first_of('7'), 8u) << priorities;
  EXPECT_EQ(priorities.substr(8, echo_end - 7).find('6'), std::string::npos) << priorities;
  EXPECT_NE(run.Errors().find("<6>Downloaded time and date successfully."), std::string::npos);

  static const struct {
    std::vector<std::string> args;
    int status;
    const char* line;
  } kFailures[] = {
      {{"/C3"}, 2, "<3>telclock: illegal COM port: /C3"},
      {{"-x"}, 2, "<3>telclock: unknown option '-x'"},
  };
  for (const auto& c : kFailures) {
    PipeRun failed = JournalRun(c.args, env);
    EXPECT_EQ(failed.Wait(20s), c.status) << c.line;
    const std::vector<std::string> out = SplitLines(failed.Errors());
    ASSERT_FALSE(out.empty()) << c.line;
    EXPECT_TRUE(out.back().starts_with(c.line)) << out.back();
  }
}

// --quiet: nothing but the report line, on a pipe and on a terminal alike;
// the run itself is unchanged.
TEST(QuietTest, TheReportLineAlone) {
  {
    ModemSimRun sim("normal", {"--dial-delay", "0.2"});
    ASSERT_TRUE(sim.Ready());
    VirtualClockFile clock;
    Environment env = PortsTo(sim.Path());
    env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    PipeRun run(ProgramPath("telclock"), {"--quiet", "/N123"}, env);
    EXPECT_EQ(run.Wait(60s), 0) << run.Errors();
    EXPECT_EQ(run.Output(), "");
    ExpectReportLine(run.Errors(), "telclock", "clock set to ", sim.Path(), "--quiet");
  }
  ModemSimRun sim("busy", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  VirtualClockFile clock;
  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  options.errors_on_terminal = true;
  TerminalRun run(ProgramPath("telclkfd"), {"--quiet"}, options);
  EXPECT_EQ(run.Wait(60s), 11);
  EXPECT_EQ(run.RawOutput().rfind("telclkfd: no connection: BUSY", 0), 0u) << run.RawOutput();
  EXPECT_EQ(run.RawOutput().find('\x1b'), std::string::npos) << run.RawOutput();
}

// On a terminal the report line under a set clock's screen is cut to the
// terminal's width, so that it takes one row: on a terminal with a row to
// spare under the 80 by 25 screen the title stays on the top row (on one of
// exactly 25 rows the line end under a screen that reaches row 24 scrolls by
// the one row the shell's prompt needs). Where standard error is a log the
// line is whole.
TEST(ScreenInViewTest, TheReportLineFitsTheTerminalAndTheTitleStays) {
  VirtualClockFile clock;
  TerminalOptions options;
  options.errors_on_terminal = true;
  for (const int rows : {26, 25}) {
    ModemSimRun sim("normal", {"--dial-delay", "0.2"});
    ASSERT_TRUE(sim.Ready());
    options.rows = rows;
    options.env = PortsTo(sim.Path());
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    TerminalRun run(ProgramPath("telclock"), {}, options);
    EXPECT_EQ(run.Wait(60s), 0) << rows;
    const Screen screen = run.CurrentScreen();
    if (rows == 26) {
      EXPECT_TRUE(screen.Row(1).starts_with("TELCLOCK 2.0 ")) << screen.Dump();
    }
    int report_row = 0;
    for (int r = 1; r <= rows; ++r) {
      if (screen.Row(r).starts_with("telclock: clock set to ")) report_row = r;
    }
    ASSERT_NE(report_row, 0) << screen.Dump();
    const std::string report = screen.Row(report_row);
    EXPECT_EQ(report.size(), 80u) << report;
    EXPECT_TRUE(report.ends_with("...")) << report;
    EXPECT_EQ(screen.Row(report_row + 1), "") << rows << ": the line took two rows\n" << screen.Dump();
    EXPECT_EQ(screen.Row(report_row - 1).substr(0, 4), "Date") << screen.Dump();
  }

  ModemSimRun logged("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(logged.Ready());
  options.rows = 25;
  options.env = PortsTo(logged.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  options.errors_on_terminal = false;
  TerminalRun to_log(ProgramPath("telclock"), {}, options);
  EXPECT_EQ(to_log.Wait(60s), 0);
  const std::string whole = WithoutStamp(to_log.Errors());
  EXPECT_GT(whole.size(), 81u) << whole;
  EXPECT_EQ(whole.find("..."), std::string::npos) << whole;

  // With --quiet there is no screen to keep in view: the line, all there is
  // on the terminal, is whole, wrapped as the terminal wraps it.
  ModemSimRun quiet("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(quiet.Ready());
  options.env = PortsTo(quiet.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
  options.errors_on_terminal = true;
  TerminalRun alone(ProgramPath("telclock"), {"--quiet"}, options);
  EXPECT_EQ(alone.Wait(60s), 0);
  const Screen screen = alone.CurrentScreen();
  std::string shown;
  for (int r = 1; r <= 25; ++r) shown += screen.Row(r);
  EXPECT_NE(shown.find("telclock: clock set to "), std::string::npos) << screen.Dump();
  EXPECT_NE(shown.find(quiet.Path() + ")"), std::string::npos) << screen.Dump();
}

}  // namespace
}  // namespace telclock::e2e
