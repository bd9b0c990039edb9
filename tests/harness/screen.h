// The screen as libvterm rebuilt it: cells, cursor, the pen and the modes a
// probe reads back; and the instant that a shown date and time stand for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telclock::e2e {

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

// The instant that a date and time shown in the clock's forms (MM-DD-YYYY,
// HH:MM:SS) stand for; nothing when they are not in those forms.
std::optional<std::chrono::sys_seconds> ShownInstant(const std::string& date,
                                                     const std::string& time);

}  // namespace telclock::e2e
