// Ending a run from outside while it waits for the modem: Ctrl-C and the
// stop signals end it with 128 plus the signal's number, the screen stays,
// and the terminal is usable again.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDialling = "Now dialing time service...";

// One run on a line of its own, so that the runs of a table can go side by
// side (each program locks its line).
struct WaitingRun {
  explicit WaitingRun(const char* program) {
    TerminalOptions options;
    options.env = PortsTo(line.Path());
    options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    options.preshown = "\x1b[25;1H" + std::string(kRow25);
    run = std::make_unique<TerminalRun>(ProgramPath(program), std::vector<std::string>{},
                                        options);
  }
  SilentLine line;
  VirtualClockFile clock;
  std::unique_ptr<TerminalRun> run;
};

TEST(StopTest, SignalsWhileWaitingForTheModemEndTheRunCleanly) {
  static const struct Case {
    const char* program;
    const char* keys;  // typed on the keyboard, or nullptr
    int signal;        // sent with kill, when no keys
    int status;
  } cases[] = {
      {"telclock", "\x03", 0, 130},
      {"telclock", nullptr, SIGINT, 130},
      {"telclock", nullptr, SIGTERM, 143},
      {"telclock", nullptr, SIGHUP, 129},
      {"telclock", nullptr, SIGQUIT, 131},
      // Ctrl-Z must not stop the program with the terminal in its hands: the
      // Ctrl-C right behind it still ends the run.
      {"telclock", "\x1a\x03", 0, 130},
      {"telclkfd", "\x03", 0, 130},
      {"telclkfd", nullptr, SIGTERM, 143},
  };
  std::vector<std::unique_ptr<WaitingRun>> runs;
  for (const Case& c : cases) runs.push_back(std::make_unique<WaitingRun>(c.program));

  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    TerminalRun& run = *runs[i]->run;
    std::string context = std::string(c.program) + (c.keys ? " keys" : " signal ") +
                          (c.keys ? "" : std::to_string(c.signal));
    ASSERT_TRUE(run.WaitForRowText(8, kDialling, 30s))
        << context << ": the dialogue did not start\n" << run.CurrentScreen().Dump();
    if (c.keys != nullptr) {
      run.SendKeys(c.keys);
    } else {
      run.Signal(c.signal);
    }
    EXPECT_EQ(run.Wait(10s), c.status) << context;

    Screen screen = run.CurrentScreen();
    ExpectHeader(screen, Texts(c.program), context);
    EXPECT_EQ(screen.Row(8), kDialling) << context;
    EXPECT_EQ(screen.Row(10), Separator()) << context;
    EXPECT_EQ(screen.Row(25), "") << context << "\n" << screen.Dump();
    ExpectEarlierContentInScrollback(run, context);
    EXPECT_EQ(screen.Cursor().col, 1) << context << "\n" << screen.Dump();
    EXPECT_GT(screen.Cursor().row, LastWrittenRow(screen)) << context << "\n" << screen.Dump();
    EXPECT_TRUE(TerminalRestored(run)) << context;
  }
}

}  // namespace
}  // namespace telclock::e2e
