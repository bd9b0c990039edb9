// A terminal's screen as a picture: its cells (glyph, colours, blinking)
// drawn into an SVG document, the box-drawing and block glyphs as lines and
// rectangles so that they join as on the terminal, whatever font the viewer
// has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telclock::picture {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// The PC's 16 text colours (0 black ... 7 light grey, 8 dark grey ... 15
// white), as a VGA text screen shows them.
Rgb PcPalette(int index);

struct Cell {
  char32_t glyph = U' ';
  Rgb fg = PcPalette(7);
  Rgb bg = PcPalette(0);
  bool blink = false;
};

struct Grid {
  Grid(int row_count, int column_count)
      : rows(row_count),
        columns(column_count),
        cells(static_cast<size_t>(row_count * column_count)) {}
  Cell& At(int row, int column) { return cells[static_cast<size_t>(row * columns + column)]; }
  const Cell& At(int row, int column) const {
    return cells[static_cast<size_t>(row * columns + column)];
  }
  int rows;
  int columns;
  std::vector<Cell> cells;  // row by row, 0-based
};

struct PictureStyle {
  int cell_width = 10;   // pixels
  int cell_height = 20;
  std::string title;     // the document's <title>, for readers that cannot see it
};

// The SVG document of the grid. Blinking cells blink (an SVG animation);
// where a viewer shows no animation they stand as drawn.
std::string RenderSvg(const Grid& grid, const PictureStyle& style);

}  // namespace telclock::picture
