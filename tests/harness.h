// Whole-program test harness: runs the built programs on real
// pseudo-terminals, rebuilds what they draw with libvterm (an independent
// terminal), and plays the modem with modemsim.
//
// Every run gets a clean environment: TERM=xterm-256color, PATH, the
// sanitizer options of the test process, and only the variables a test
// passes. Nothing named TELCLOCK_* or TELCLKFD_* is inherited, so a test never
// reaches a real serial port or the system clock by accident.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace telclock::e2e {

using Duration = std::chrono::milliseconds;

// The built telclock, telclkfd or modemsim of this build.
std::string ProgramPath(std::string_view name);

// Extra environment of a run, as name and value; a name given twice takes
// the last value.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Every serial port of both programs (TELCLOCK_COM1, TELCLOCK_COM2,
// TELCLKFD_PORT0 to 7) on one device, so that no run reaches a real port.
Environment PortsTo(const std::string& device);

// ---------------------------------------------------------------------------
// The screen as libvterm rebuilt it.

struct ScreenCell {
  std::string text = " ";  // UTF-8 glyph; an empty cell reads as one blank
  int fg = 7;              // PC colour 0-15; the default colour is 7, -1 none of the 16
  bool blink = false;
  int bg = 0;              // PC colour 0-15; the default colour is 0, -1 none of the 16
};

struct CursorState {
  int row = 1;  // 1-based
  int col = 1;
  bool visible = true;
  int shape = 1;  // 1 block, 2 underline, 3 bar (libvterm's numbering)
  bool blink = true;
};

// The screen at one moment.
class Screen {
 public:
  Screen() = default;
  Screen(int rows, int columns);

  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  // The UTF-8 text of a row (1-based), trailing blanks removed.
  std::string Row(int row) const;
  // A cell (1-based); a cell outside the screen reads as a default blank.
  const ScreenCell& At(int row, int column) const;
  const CursorState& Cursor() const { return cursor_; }
  // True when some row holds the text.
  bool Contains(std::string_view text) const;
  // Every row with its number, for failure messages.
  std::string Dump() const;

  ScreenCell& MutableAt(int row, int column);
  void SetCursor(const CursorState& cursor) { cursor_ = cursor; }

 private:
  int rows_ = 0;
  int columns_ = 0;
  std::vector<ScreenCell> cells_;
  CursorState cursor_;
};

// The terminal's current pen (what the next character would be drawn with).
struct PenState {
  int fg = 7;  // PC colour as in ScreenCell
  int bg = 0;
  bool fg_default = true;  // the terminal's own default colour, not an explicit 7
  bool bg_default = true;
  bool bold = false;
  bool underline = false;
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  // Attributes reset: default colours and no attribute.
  bool IsReset() const;
};

// Terminal modes read back by replaying the output into a fresh terminal and
// probing it.
struct TerminalModes {
  int scroll_top = 0;     // the scrolling region, 1-based; 0 when no probe scrolled
  int scroll_bottom = 0;
  bool autowrap = true;
};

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

  class Terminal;  // libvterm behind a mutex; defined in harness.cpp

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

// ---------------------------------------------------------------------------
// Line mode: standard output and error on pipes, standard input /dev/null,
// no controlling terminal.

class PipeRun {
 public:
  PipeRun(const std::string& program, const std::vector<std::string>& args,
          Environment env = {});
  ~PipeRun();
  PipeRun(const PipeRun&) = delete;
  PipeRun& operator=(const PipeRun&) = delete;

  void Signal(int signal);
  // As TerminalRun::Wait; also collects the rest of the output.
  int Wait(Duration timeout);
  // Waits until standard output holds the text; false at the timeout or when
  // the program ended without writing it.
  bool WaitForOutput(std::string_view text, Duration timeout);
  // The same for any condition on the standard output so far.
  bool WaitUntilOutput(const std::function<bool(const std::string&)>& condition,
                       Duration timeout);
  std::string Output() const;
  std::string Errors() const;
  pid_t Pid() const { return pid_; }

  class Pipes;  // defined in harness.cpp

 private:
  std::string program_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool timed_out_ = false;
  std::unique_ptr<Pipes> pipes_;
};

// ---------------------------------------------------------------------------
// Files.

// A fresh folder, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// The file of the virtual clock (TELCLOCK_CLOCK_FILE): one line, a signed
// decimal offset in nanoseconds from the system clock. Made in a folder of
// its own; the file does not exist until something writes it.
class VirtualClockFile {
 public:
  VirtualClockFile();
  const std::string& Path() const { return path_; }
  bool Exists() const;
  std::string Contents() const;  // empty when missing
  void SetContents(std::string_view raw);
  void SetOffset(std::chrono::nanoseconds offset);
  // Sets the offset so that the virtual clock reads `now` at this moment.
  void SetNow(std::chrono::system_clock::time_point now);
  // The offset in the file: 0 when missing or empty, nothing when the file
  // holds anything else.
  std::optional<std::chrono::nanoseconds> Offset() const;
  // The virtual clock's time now (the system clock plus the offset).
  std::optional<std::chrono::system_clock::time_point> Now() const;

 private:
  TempDir dir_;
  std::string path_;
};

// A pseudo-terminal that nobody answers, as a serial port with a modem that
// is switched off. The test holds the master side; the program opens Path().
class SilentLine {
 public:
  SilentLine();
  ~SilentLine();
  SilentLine(const SilentLine&) = delete;
  SilentLine& operator=(const SilentLine&) = delete;
  const std::string& Path() const { return path_; }
  // How often the device has been opened since it was made.
  int Opens() const;
  // The bytes written to the device so far (and not returned before).
  std::string Received();

 private:
  int master_ = -1;
  int watch_fd_ = -1;
  std::string path_;
  mutable int opens_ = 0;
};

// ---------------------------------------------------------------------------
// The modem simulator.

struct ModemSimLogLine {
  double time = 0;  // epoch seconds
  std::string kind;
  std::string payload;
};

// A MARK line of modemsim's log: the instant its `*` went out and the time
// line that the mark ends.
struct ModemSimMark {
  double at = 0;                     // epoch seconds
  std::string fields;                // "MJD DDD HHMMSS", as the time line begins
  std::chrono::sys_seconds utc{};    // the UTC second the line names
};
std::optional<ModemSimMark> ParseModemSimMark(const ModemSimLogLine& line);

// The instant that a date and time shown in the clock's forms (MM-DD-YYYY,
// HH:MM:SS) stand for; nothing when they are not in those forms.
std::optional<std::chrono::sys_seconds> ShownInstant(const std::string& date,
                                                     const std::string& time);

// Starts modemsim with a scenario and extra arguments, its link and log in a
// fresh temporary folder, and waits until the link is there. The destructor
// stops it.
class ModemSimRun {
 public:
  explicit ModemSimRun(std::string scenario = "normal", std::vector<std::string> extra_args = {});
  ~ModemSimRun();
  ModemSimRun(const ModemSimRun&) = delete;
  ModemSimRun& operator=(const ModemSimRun&) = delete;

  // True once the link appeared (the constructor fails the test otherwise).
  bool Ready() const { return ready_; }
  // The symbolic link to the simulated modem's device.
  const std::string& Path() const { return link_; }
  const std::string& LogPath() const { return log_; }
  std::vector<ModemSimLogLine> Log() const;
  // Waits until the log holds a line of the kind.
  bool WaitForLog(std::string_view kind, Duration timeout) const;
  // What modemsim wrote on standard error.
  std::string Errors() const;
  int Wait(Duration timeout);
  // SIGTERM, then Wait.
  int Stop(Duration timeout = Duration(5000));
  pid_t Pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string link_;
  std::string log_;
  std::string errors_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool timed_out_ = false;
  bool ready_ = false;
};

}  // namespace telclock::e2e
