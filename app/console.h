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

// Receives every change of the screen model, in order. Defined with Console.
class ConsoleSink;

class Console {
 public:
  explicit Console(ConsoleSink* sink = nullptr);

  // Foreground 0-31 (16-31: the colour 16 lower, blinking).
  void SetColor(int foreground);
  void SetColor(int foreground, int background, int border);
  // Blanks the window's rows in the current colours; cursor to its first row.
  void Clear();
  void MoveTo(int row, int column);
  void SetCursor(bool visible);
  // 1 <= top <= bottom <= 25; the cursor goes to row top, column 1.
  void SetScrollWindow(int top, int bottom);
  // Text in code page 437; a carriage return (13) inside it is a line end.
  void Write(std::string_view text);
  void WriteLine(std::string_view text = {});
  // Sign (blank or "-"), digits, one trailing blank; no line end.
  void WriteNumber(int16_t value);

  // The model, for the renderers and the tests. Rows and columns from 1.
  const Cell& At(int row, int column) const;
  std::string RowText(int row) const;  // the 80 characters of a row, CP437
  int Row() const;
  int Column() const;
  bool CursorVisible() const;
  int WindowTop() const;
  int WindowBottom() const;
  int Foreground() const;  // 0-31 as last set
};

}  // namespace telclock
