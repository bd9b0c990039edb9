// A program on a pseudo-terminal of its own, its screen rebuilt by libvterm,
// and the check that the terminal is usable again after it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/environment.h"
#include "tests/harness/screen.h"

namespace telclock::e2e {

// A moment to capture: the first time a row (0: any row) holds the text.
struct ScreenTrigger {
  int row = 0;
  std::string text;
};

struct TerminalOptions {
  int rows = 25;
  int columns = 80;
  Environment env;
  // Bytes the terminal shows before the program starts (terminal input, so
  // escape sequences work), e.g. "\x1b[25;1Hprompt$ " for text on row 25.
  std::string preshown;
  // Screens to capture while the program draws; see TerminalRun::Snapshot.
  std::vector<ScreenTrigger> snapshots;
  // Standard error on the terminal as well, so that the closing report line
  // stands under the screen; otherwise it goes to a file (TerminalRun::Errors),
  // as with "2>log", and the terminal shows only what the program draws.
  bool errors_on_terminal = false;
  // Leaves the program CAP_SYS_NICE, so that a run as root raises its
  // scheduling priority. Off otherwise: the runs of a test suite side by side,
  // each polling at nice -20, would starve the simulators and each other.
  bool raised_priority = false;
};

// Runs a program on a new pseudo-terminal as its controlling terminal,
// standard input and output (and standard error when the options say so;
// else a file of the run's own). A reader thread feeds every byte it
// writes into libvterm. The destructor kills a program still running.
class TerminalRun {
 public:
  TerminalRun(const std::string& program, const std::vector<std::string>& args,
              TerminalOptions options = {});
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // Types on the keyboard (Ctrl-C is "\x03", Esc "\x1b").
  void SendKeys(std::string_view bytes);
  void Signal(int signal);
  // The exit status, 128+n when killed by signal n. A program still running
  // at the timeout is killed, the test fails, and the result is -1.
  int Wait(Duration timeout);
  // Waits until some row (or the given row, 1-based) holds the text. False at
  // the timeout, or as soon as the program has ended without showing it.
  bool WaitForScreenText(std::string_view text, Duration timeout);
  bool WaitForRowText(int row, std::string_view text, Duration timeout);

  // The screen now.
  std::string Row(int row) const;
  ScreenCell At(int row, int column) const;
  CursorState Cursor() const;
  Screen CurrentScreen() const;
  // The screen captured at options.snapshots[index], or nothing when that
  // moment has not come.
  std::optional<Screen> Snapshot(size_t index) const;

  // Every byte the program wrote, as written.
  std::string RawOutput() const;
  // What the program wrote on standard error, when that was not the terminal.
  std::string Errors() const;
  // The rows the terminal scrolled into its scrollback (the preshown text's
  // and the program's), oldest first, trailing blanks removed.
  std::vector<std::string> Scrollback() const;
  PenState Pen() const;
  TerminalModes Modes() const;
  // The terminal's settings just before the program started, and now.
  termios TermiosBefore() const { return termios_before_; }
  termios TermiosNow() const;

  // The cursor as it was just before the program started.
  CursorState CursorBefore() const { return cursor_before_; }

  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  pid_t Pid() const { return pid_; }
  bool Ended() const { return status_.has_value(); }
  // The signal that killed the program, 0 when it exited by itself.
  int TermSignal() const { return term_signal_; }

  class Terminal;  // libvterm behind a mutex; defined in terminal_run.cpp

 private:
  bool WaitFor(int row, std::string_view text, Duration timeout);
  bool Reap(bool block);
  void ReaderLoop();
  void Drain();

  std::string program_;
  int rows_;
  int columns_;
  std::string preshown_;
  std::string errors_path_;  // empty: standard error is the terminal
  CursorState cursor_before_;
  bool timed_out_ = false;
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int term_signal_ = 0;
  termios termios_before_{};
  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<std::thread> reader_;
};

// The checks of "the terminal is usable again" after a run has ended: the
// scrolling region is the whole terminal, auto-wrap is on, the attributes
// are reset, the cursor is shown in the shape it had before the run, and
// the terminal settings (termios) are those from before the run.
::testing::AssertionResult TerminalRestored(const TerminalRun& run);

}  // namespace telclock::e2e
