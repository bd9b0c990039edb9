// The console on a Linux output: its two renderers, screen mode (a terminal
// of at least 80 by 25, drawn with ECMA-48 sequences) and line mode (logs,
// pipes, small terminals: the texts in order, one line per line end), the
// choice between them, and the restore of the output, kept ready for a
// signal handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/console.h"
#include "platform/bounded_writer.h"

namespace telclock::platform {

// A ConsoleSink that draws on a file descriptor and can leave it usable.
class TerminalRenderer : public ConsoleSink {
 public:
  // Leaves the output usable: attributes reset, and in screen mode the
  // scrolling region the whole terminal, the cursor shown in the terminal's
  // default shape at column 1 of the row under the last row written, auto-wrap
  // on. The screen's content stays. Nothing is drawn after it; a second call
  // does nothing.
  virtual void Restore() = 0;
};

class ScreenRenderer final : public TerminalRenderer {
 public:
  // `rows` and `columns`: the terminal's size, at least 25 and 80. Without
  // `colours` (NO_COLOR) the screen is drawn in the terminal's own colours,
  // blinking kept. The glyphs are UTF-8, or without `utf8` their nearest
  // ASCII. Before its first drawing the screen moves what the terminal shows
  // into its scrollback.
  ScreenRenderer(int fd, int rows, int columns, bool colours = true, bool utf8 = true);
  ~ScreenRenderer() override;

  void Put(int row, int column, std::string_view text, const Cell& look) override;
  void LineEnd() override;
  void Scroll(int top, int bottom, const Cell& blank) override;
  void Erase(int top, int bottom, const Cell& blank) override;
  void ScrollWindow(int top, int bottom) override;
  void CursorShown(bool visible) override;
  void Flush(int row, int column) override;
  void Restore() override;

  // After the process was continued (SIGCONT) since the modes were last
  // sent: sends them again now (auto-wrap off, the cursor's shape, place and
  // visibility, the scrolling region; the attributes with the next text), as
  // the next Flush would. Otherwise nothing.
  void ApplyAgainIfContinued();

 private:
  void Begin();
  void MoveCursor(int row, int column);
  void SetLook(const Cell& look);
  std::string RestoreBytes() const;
  void PublishRestore();
  void ApplyModesAgain();

  OutputFd fd_;
  int rows_;
  int columns_;
  bool colours_;
  bool utf8_;
  std::string out_;
  bool begun_ = false;
  bool restored_ = false;
  bool failed_ = false;  // the output is gone (hung up, closed pipe)
  // What the terminal shows now; a cursor row of 0 is not known.
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  bool look_known_ = false;
  Cell look_;
  bool shown_ = true;  // a terminal shows its cursor until told otherwise
  int window_top_ = 1;  // the scrolling region the terminal was given
  int window_bottom_ = 24;
  int continued_ = 0;  // ContinueCount when the modes were last applied
  int flushed_row_ = 1;  // where the model's cursor stood at the last Flush
  int flushed_column_ = 1;
  // What the model wants.
  bool want_shown_ = true;
  // Which rows hold text the run wrote (index 1-25), moved along by scrolling.
  bool written_[kScreenRows + 1] = {};
  int published_row_ = -1;
};

class LineRenderer final : public TerminalRenderer {
 public:
  // `colours`: SGR colours in the output (a terminal, NO_COLOR unset or
  // empty). `utf8` as for the screen. `journal`: each output line starts
  // with the journal's priority, detail for the modem's echo, information
  // for the rest.
  LineRenderer(int fd, bool colours, bool utf8 = true, bool journal = false);
  ~LineRenderer() override;

  void Put(int row, int column, std::string_view text, const Cell& look) override;
  void LineEnd() override;
  void Scroll(int, int, const Cell&) override {}
  void Erase(int, int, const Cell&) override {}
  void ScrollWindow(int, int) override {}
  void CursorShown(bool) override {}
  void Flush(int row, int column) override;
  void Echo(bool on) override { echo_ = on; }
  void Restore() override;

 private:
  void PublishRestore();
  void BeginLine();

  OutputFd fd_;
  bool colours_;
  bool utf8_;
  bool journal_;
  bool echo_ = false;
  std::string out_;
  bool restored_ = false;
  bool failed_ = false;
  bool line_open_ = false;  // something stands on the current output line
  int next_row_ = 0;        // where text continues the current output line
  int next_column_ = 0;
  bool look_known_ = false;
  Cell look_;
  int published_ = -1;
};

// Screen mode when `fd` is a terminal of at least 80 by 25 and TERM is not
// "dumb"; line mode otherwise, with the journal's priorities where `fd` is
// the journal. Colours in either mode only on a terminal
// other than a dumb one, and only when NO_COLOR is unset or empty. The
// glyphs are UTF-8 when the character set of the user's locale
// (setlocale(LC_CTYPE, "") and nl_langinfo(CODESET)) is UTF-8, their nearest
// ASCII otherwise. When a terminal other than a dumb one gets line mode for
// its size, `line_mode_reason` receives why ("the terminal is 80x24; the
// screen needs 80x25"); otherwise it is left alone.
std::unique_ptr<TerminalRenderer> MakeRenderer(int fd, std::string* line_mode_reason = nullptr);

// ApplyAgainIfContinued for the screen in use, if there is one.
void ApplyScreenModesAgain();

// The restore of the renderer in use, from precomputed bytes: a bounded
// WriteOut, async-signal-safe, for a signal handler that must end the process
// at once.
void EmergencyRestoreTerminal();

}  // namespace telclock::platform
