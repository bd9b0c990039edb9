// Job control on the run's own terminal: a run in the background (started
// there, or stopped and put there with `bg`) goes on to its end under
// `stty tostop`, and a run stopped and continued in the foreground has its
// keyboard settings back at once.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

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

// True once the modem has had the set-up command and the "ATD" of the dial.
bool DialBegun(const ModemSimRun& modem, Duration timeout) {
  const SteadyClock::time_point end = SteadyClock::now() + timeout;
  do {
    bool set_up = false;
    for (const ModemSimLogLine& line : modem.Log()) {
      if (line.kind == "CMD") set_up = true;
      if (set_up && line.kind == "RX" && line.payload == "44") return true;  // 'D'
    }
    std::this_thread::sleep_for(20ms);
  } while (SteadyClock::now() < end);
  return false;
}

// While the run dials, nothing reads the keyboard for seconds (each
// character of a long number takes its 0.1 s pause). A SIGSTOP and SIGCONT
// then, with the shell's canonical, echoing settings put on the terminal in
// between, must not leave those in force until the next wait for an answer:
// the next pass puts the run's own back, and sends the screen's modes again.
// The bound is generous (the pass comes within milliseconds); the dialling
// left takes more than five seconds.
TEST(ContinueTest, TerminalSettingsComeBackAtTheNextPass) {
  Call call;
  ASSERT_TRUE(call.modem.Ready());
  TerminalOptions options;
  options.env = call.env;
  const std::string number(60, '5');
  TerminalRun run(ProgramPath("telclock"), {"/N" + number}, options);
  ASSERT_TRUE(DialBegun(call.modem, 30s)) << run.CurrentScreen().Dump();
  const termios raw = run.TermiosNow();
  ASSERT_EQ(raw.c_lflag & ICANON, 0u);

  const int terminal =
      open(("/proc/" + std::to_string(run.Pid()) + "/fd/0").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(kill(run.Pid(), SIGSTOP), 0);
  const termios shell = run.TermiosBefore();
  EXPECT_EQ(tcsetattr(terminal, TCSANOW, &shell), 0);
  close(terminal);
  ASSERT_NE(run.TermiosNow().c_lflag & ICANON, 0u);
  const size_t drawn = run.RawOutput().size();
  // Auto-wrap off, the block cursor and the dialogue's scrolling region.
  const std::string modes = "\x1b[?7l\x1b[2 q\x1b[11;25r";
  auto modes_again = [&] { return run.RawOutput().find(modes, drawn) != std::string::npos; };
  const SteadyClock::time_point continued = SteadyClock::now();
  ASSERT_EQ(kill(run.Pid(), SIGCONT), 0);
  while (((run.TermiosNow().c_lflag & ICANON) != 0 || !modes_again()) &&
         SteadyClock::now() - continued < 2s) {
    std::this_thread::sleep_for(5ms);
  }
  const termios back = run.TermiosNow();
  EXPECT_EQ(back.c_lflag & (ICANON | ECHO), 0u) << "the shell's settings stayed after SIGCONT";
  EXPECT_EQ(back.c_cc[VSUSP], _POSIX_VDISABLE);
  EXPECT_TRUE(modes_again()) << "the screen's modes were not sent again";
  // No key waits for a line end: the dial goes on, and the run ends well.
  EXPECT_EQ(run.Wait(90s), 0) << run.Errors() << "\n" << run.CurrentScreen().Dump();
  EXPECT_TRUE(TerminalRestored(run));
}

}  // namespace
}  // namespace telclock::e2e
