// Job control on the run's own terminal: a run in the background (started
// there, or stopped and put there with `bg`) goes on to its end under
// `stty tostop`.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDialling = "Now dialing time service...";

// A job-control shell (bash with `set -m`) on the terminal, with `stty
// tostop`, so that the terminal stops any job outside its foreground that
// writes to it. Its status is the run's; a run that the terminal stopped
// (SIGTTOU, SIGTTIN) is killed and the status is 128 plus that signal.
//
// In the background from the start: "$@" &.
constexpr const char* kStartedInTheBackground =
    "set -m; stty tostop; \"$@\" & wait $!; s=$?;"
    " if [ $s -gt 128 ]; then kill -KILL $! 2>/dev/null; fi; exit $s";
// In the foreground until stopped (SIGSTOP from the test), then given the
// shell's own line settings, as an interactive shell does for its prompt,
// and put in the background with bg.
constexpr const char* kStoppedAndPutInTheBackground =
    "set -m; stty tostop; \"$@\"; s=$?; if [ $s -ne 147 ]; then exit 99; fi;"
    " stty sane tostop -icanon -echo min 1; bg %1 >/dev/null 2>&1; wait %1; s=$?;"
    " if [ $s -gt 128 ]; then kill -KILL %1 2>/dev/null; fi; exit $s";

// The shell's child: the program.
pid_t ChildOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

// The modem, the clock file and the environment of one whole run.
struct Call {
  Call() {
    env = PortsTo(modem.Path());
    env.emplace_back("TELCLOCK_CLOCK_FILE", clock.Path());
    clock.SetOffset(std::chrono::hours(-3));
  }
  ModemSimRun modem;
  VirtualClockFile clock;
  Environment env;
};

TEST(BackgroundTest, RunInTheBackgroundEndsOnItsOwnAndHangsUp) {
  static const struct Case {
    const char* name;
    const char* script;
    bool stopped_first;
  } cases[] = {
      {"started in the background", kStartedInTheBackground, false},
      {"stopped, then put in the background with bg", kStoppedAndPutInTheBackground, true},
  };
  for (const Case& c : cases) {
    Call call;
    ASSERT_TRUE(call.modem.Ready()) << c.name;
    TerminalOptions options;
    options.env = call.env;
    options.errors_on_terminal = true;  // the shell's terminal for job control is its stderr
    TerminalRun shell("/bin/bash", {"-c", c.script, "bash", ProgramPath("telclock")}, options);
    if (c.stopped_first) {
      ASSERT_TRUE(shell.WaitForRowText(8, kDialling, 30s)) << c.name << "\n"
                                                           << shell.CurrentScreen().Dump();
      const pid_t program = ChildOf(shell.Pid());
      ASSERT_GT(program, 0) << c.name;
      ASSERT_EQ(kill(program, SIGSTOP), 0) << c.name;
    }
    EXPECT_EQ(shell.Wait(90s), 0) << c.name << "\n" << shell.CurrentScreen().Dump();
    // The clock was set and the modem hung up.
    const std::optional<std::chrono::nanoseconds> offset = call.clock.Offset();
    ASSERT_TRUE(offset.has_value()) << c.name;
    EXPECT_LT(std::chrono::abs(*offset), 5s) << c.name;
    EXPECT_TRUE(call.modem.WaitForLog("HANGUP", 5s)) << c.name;
    // The terminal's restore went through.
    EXPECT_NE(shell.RawOutput().find("\x1b[0m\x1b[r\x1b[?25h\x1b[0 q"), std::string::npos)
        << c.name;
    if (c.stopped_first) {
      // The terminal's settings are the shell's still: a run in the
      // background neither applies its own again nor puts back the ones it
      // found at its start.
      const termios now = shell.TermiosNow();
      EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << c.name;
      EXPECT_EQ(now.c_cc[VMIN], 1) << c.name;
      EXPECT_EQ(now.c_cc[VSUSP], shell.TermiosBefore().c_cc[VSUSP]) << c.name;
    }
  }
}

}  // namespace
}  // namespace telclock::e2e
