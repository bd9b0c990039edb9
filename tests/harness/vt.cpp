#include "tests/harness/vt.h"

#include <array>

namespace telclock::e2e::detail {

constexpr std::array<int, 8> kAnsiToPc = {0, 4, 2, 6, 1, 5, 3, 7};

int PcColour(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
    return foreground ? 7 : 0;
  }
  if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) {
    return kAnsiToPc[c.indexed.idx & 7] + (c.indexed.idx & 8);
  }
  return -1;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Cup(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// Replays the output into fresh terminals and probes the modes that
// libvterm does not report: auto-wrap and the scrolling region.
TerminalModes ProbeModes(int rows, int columns, const std::string& bytes) {
  TerminalModes modes;
  {
    Vt vt(rows, columns);
    vt.Feed(bytes);
    vt.Feed(Cup(1, columns) + "AB");
    modes.autowrap = vt.Cell(2, 1).text == "B";
  }
  // Appended: g++ 12 at -O2 warns falsely (-Wrestrict) about "<" + std::string.
  auto label = [](int r) {
    std::string text(1, '<');
    text += std::to_string(r);
    text += '>';
    return text;
  };
  std::string labels;
  for (int r = 1; r <= rows; ++r) labels += Cup(r, 1) + "\x1b[2K" + label(r);
  // A line feed scrolls only on the region's last row; the rows that moved
  // give its top.
  for (int p = rows; p >= 1; --p) {
    Vt vt(rows, columns);
    vt.Feed(bytes);
    vt.Feed(labels + Cup(p, 1) + "\n");
    if (vt.Row(p) == label(p)) continue;
    int top = 1;
    while (top < p && vt.Row(top) == label(top)) ++top;
    modes.scroll_top = top;
    modes.scroll_bottom = p;
    break;
  }
  return modes;
}

}  // namespace telclock::e2e::detail
