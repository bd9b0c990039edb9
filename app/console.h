// The 80 by 25 text screen through which every part of the run writes.
//
// Console keeps the screen model (characters in code page 437, colours,
// cursor, scrolling window) and applies the output rules; a ConsoleSink shows
// the changes on a real terminal (screen mode or line mode, platform/).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace telclock {

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

struct Cell {
  uint8_t ch = ' ';       // code page 437
  uint8_t fg = 7;         // 0-15
  bool blink = false;
  uint8_t bg = 0;         // 0-7
  bool operator==(const Cell&) const = default;
};

// Receives every change of the screen model, in order, so that a renderer can
// follow the model without reading it back. Rows and columns from 1.
//
// One Console operation produces zero or more of the calls below and then
// exactly one Flush; a renderer may buffer until the Flush.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // `text` (code page 437, 32-255 only) now stands on `row` from `column` on,
  // in the colours of `look` (its `ch` is unused). Never passes column 80.
  virtual void Put(int row, int column, std::string_view text, const Cell& look) = 0;
  // A line end: the cursor went to column 1 of the next row (or of the same
  // row, the last of the window, which then scrolls: Scroll follows).
  // Wraps of a text that did not fit its row are line ends as well.
  virtual void LineEnd() = 0;
  // Rows top+1 to bottom moved up by one, row top was lost, row bottom is
  // blank in the colours of `blank`. Rows outside top..bottom did not move.
  virtual void Scroll(int top, int bottom, const Cell& blank) = 0;
  // Rows top to bottom are blank in the colours of `blank`.
  virtual void Erase(int top, int bottom, const Cell& blank) = 0;
  // The scrolling window is now rows top to bottom.
  virtual void ScrollWindow(int top, int bottom) = 0;
  virtual void CursorShown(bool visible) = 0;
  // The end of one Console operation; the cursor stands at row, column.
  virtual void Flush(int row, int column) = 0;
  // The texts from now on are the modem's echo (`on`), or no longer are:
  // for a renderer that marks them (the journal's priorities).
  virtual void Echo(bool /*on*/) {}
};

// The PC text colours the programs draw in, by name. A foreground of 16 to 31
// is the colour 16 lower, blinking.
namespace color {
constexpr int kLightGreen = 10;
constexpr int kLightCyan = 11;
constexpr int kLightRed = 12;
constexpr int kYellow = 14;
constexpr int kWhite = 15;
constexpr int kBlinking = 16;
constexpr int kLightRedBlinking = kLightRed + kBlinking;
}  // namespace color

class Console {
 public:
  // Start state: blank screen model, foreground 7, background 0, cursor at
  // row 1, column 1 and shown, scrolling window rows 1 to 24.
  explicit Console(ConsoleSink* sink = nullptr);

  // Foreground 0-31 (16-31: the colour 16 lower, blinking); other values are
  // taken modulo 32. The background is 0-7 (modulo 8); a text screen on Linux
  // has no border, so the border is only remembered.
  void SetColor(int foreground);
  void SetColor(int foreground, int background, int border);
  // Blanks the window's rows in the current colours; cursor to its first row.
  void Clear();
  // Row and column are clamped to the screen.
  void MoveTo(int row, int column);
  void SetCursor(bool visible);
  // What is written from now on is the modem's echo, or no longer is.
  void SetEcho(bool on);
  // 1 <= top <= bottom <= 25 (clamped); the cursor goes to row top, column 1.
  void SetScrollWindow(int top, int bottom);
  // Text in code page 437; a carriage return (13) inside it is a line end.
  // Other control characters (0-31) are dropped.
  void Write(std::string_view text);
  void WriteLine(std::string_view text = {});
  // Sign (blank or "-"), digits, one trailing blank; no line end.
  void WriteNumber(int16_t value);

  // The model, for the renderers and the tests. Rows and columns from 1.
  const Cell& At(int row, int column) const;
  std::string RowText(int row) const;  // the 80 characters of a row, CP437
  int Row() const;
  // 1-80. After a write that filled column 80 it stays 80 (RowFull() is
  // true) until the next write or line end moves to the next row.
  int Column() const;
  bool RowFull() const;
  bool CursorVisible() const;
  int WindowTop() const;
  int WindowBottom() const;
  int Foreground() const;  // 0-31 as last set
  int Background() const;
  int Border() const;

 private:
  void Emit(std::string_view text, bool line_end);
  void PutRun(std::string_view run);
  void LineEnd();
  Cell Look() const;
  void Flush();

  ConsoleSink* sink_;
  std::array<std::array<Cell, kScreenColumns>, kScreenRows> cells_{};
  int row_ = 1;
  int column_ = 1;
  bool row_full_ = false;  // the last write filled column 80 of row_
  bool cursor_visible_ = true;
  int window_top_ = 1;
  int window_bottom_ = kScreenRows - 1;
  int foreground_ = 7;
  int background_ = 0;
  int border_ = 0;
};

}  // namespace telclock
