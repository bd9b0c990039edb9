#include "tools/screen_picture/picture.h"

#include <array>
#include <cstdio>
#include <optional>

#include "app/cp437.h"

namespace telclock::picture {
namespace {

constexpr std::array<Rgb, 16> kPc = {{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
}};

std::string Hex(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// The weight of each arm of a box-drawing glyph, from the centre of its cell
// to the middle of one side.
enum Arm : uint8_t { kNone = 0, kSingle = 1, kDouble = 2 };
struct Arms {
  Arm up = kNone;
  Arm right = kNone;
  Arm down = kNone;
  Arm left = kNone;
};

// The box-drawing glyphs of the PC's character set, light and double.
std::optional<Arms> BoxArms(char32_t c) {
  const Arm s = kSingle, d = kDouble, n = kNone;
  switch (c) {
    case U'─': return Arms{n, s, n, s};
    case U'│': return Arms{s, n, s, n};
    case U'┌': return Arms{n, s, s, n};
    case U'┐': return Arms{n, n, s, s};
    case U'└': return Arms{s, s, n, n};
    case U'┘': return Arms{s, n, n, s};
    case U'├': return Arms{s, s, s, n};
    case U'┤': return Arms{s, n, s, s};
    case U'┬': return Arms{n, s, s, s};
    case U'┴': return Arms{s, s, n, s};
    case U'┼': return Arms{s, s, s, s};
    case U'═': return Arms{n, d, n, d};
    case U'║': return Arms{d, n, d, n};
    case U'╒': return Arms{n, d, s, n};
    case U'╓': return Arms{n, s, d, n};
    case U'╔': return Arms{n, d, d, n};
    case U'╕': return Arms{n, n, s, d};
    case U'╖': return Arms{n, n, d, s};
    case U'╗': return Arms{n, n, d, d};
    case U'╘': return Arms{s, d, n, n};
    case U'╙': return Arms{d, s, n, n};
    case U'╚': return Arms{d, d, n, n};
    case U'╛': return Arms{s, n, n, d};
    case U'╜': return Arms{d, n, n, s};
    case U'╝': return Arms{d, n, n, d};
    case U'╞': return Arms{s, d, s, n};
    case U'╟': return Arms{d, s, d, n};
    case U'╠': return Arms{d, d, d, n};
    case U'╡': return Arms{s, n, s, d};
    case U'╢': return Arms{d, n, d, s};
    case U'╣': return Arms{d, n, d, d};
    case U'╤': return Arms{n, d, s, d};
    case U'╥': return Arms{n, s, d, s};
    case U'╦': return Arms{n, d, d, d};
    case U'╧': return Arms{s, d, n, d};
    case U'╨': return Arms{d, s, n, s};
    case U'╩': return Arms{d, d, n, d};
    case U'╪': return Arms{s, d, s, d};
    case U'╫': return Arms{d, s, d, s};
    case U'╬': return Arms{d, d, d, d};
    default: return std::nullopt;
  }
}

// One arm's lines, in cell coordinates: the centre (cx, cy), the gap g between
// the two lines of a double arm and the cell's edge e along the arm. The
// lines of a double arm end where they meet the arms across them: the inner
// line at the inner line of a double arm, either at a single one; the outer
// line reaches round the corner to the outer line of a double arm.
struct Segment {
  double x1, y1, x2, y2;
};

// Where a line parallel to an arm, on the side `near` (the perpendicular arm
// on that side) with `far` the arm on the other side, starts: an offset from
// the centre towards the arm, negative past it.
double LineStart(Arm near, Arm far, double g) {
  if (near == kDouble) return g;
  if (near == kSingle) return 0;
  return far == kDouble ? -g : 0;
}

void AddArmLines(std::vector<Segment>& out, Arms a, double cx, double cy, double w, double h,
                 double g) {
  // The horizontal arms, right then left: sign +1 away from the centre to the right.
  auto horizontal = [&](Arm arm, Arm opposite, int sign) {
    double edge = sign > 0 ? w : 0;
    if (arm == kSingle) {
      bool across_double = a.up == kDouble || a.down == kDouble;
      double start = across_double && opposite == kNone ? g : 0;
      out.push_back({cx + sign * start, cy, edge, cy});
    } else if (arm == kDouble) {
      out.push_back({cx + sign * LineStart(a.up, a.down, g), cy - g, edge, cy - g});
      out.push_back({cx + sign * LineStart(a.down, a.up, g), cy + g, edge, cy + g});
    }
  };
  auto vertical = [&](Arm arm, Arm opposite, int sign) {
    double edge = sign > 0 ? h : 0;
    if (arm == kSingle) {
      bool across_double = a.left == kDouble || a.right == kDouble;
      double start = across_double && opposite == kNone ? g : 0;
      out.push_back({cx, cy + sign * start, cx, edge});
    } else if (arm == kDouble) {
      out.push_back({cx - g, cy + sign * LineStart(a.left, a.right, g), cx - g, edge});
      out.push_back({cx + g, cy + sign * LineStart(a.right, a.left, g), cx + g, edge});
    }
  };
  horizontal(a.right, a.left, +1);
  horizontal(a.left, a.right, -1);
  vertical(a.down, a.up, +1);
  vertical(a.up, a.down, -1);
}

// The block glyphs: the filled part of the cell (x, y, width, height as
// fractions of it) and the fill's opacity (the shades).
struct Block {
  double x, y, w, h, opacity;
};
std::optional<Block> BlockOf(char32_t c) {
  switch (c) {
    case U'█': return Block{0, 0, 1, 1, 1};
    case U'▀': return Block{0, 0, 1, 0.5, 1};
    case U'▄': return Block{0, 0.5, 1, 0.5, 1};
    case U'▌': return Block{0, 0, 0.5, 1, 1};
    case U'▐': return Block{0.5, 0, 0.5, 1, 1};
    case U'░': return Block{0, 0, 1, 1, 0.25};
    case U'▒': return Block{0, 0, 1, 1, 0.5};
    case U'▓': return Block{0, 0, 1, 1, 0.75};
    default: return std::nullopt;
  }
}

void AppendXmlText(std::string& out, char32_t c) {
  switch (c) {
    case U'&': out += "&amp;"; break;
    case U'<': out += "&lt;"; break;
    case U'>': out += "&gt;"; break;
    case U'"': out += "&quot;"; break;
    default:
      // Control characters have no place in XML; a cell never holds one, but
      // a blank keeps the document well-formed if it does.
      if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
        out += ' ';
      } else {
        AppendUtf8(out, c);
      }
  }
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

constexpr const char* kBlink =
    "<animate attributeName=\"opacity\" values=\"1;0\" dur=\"1.07s\" calcMode=\"discrete\" "
    "repeatCount=\"indefinite\"/>";

}  // namespace

Rgb PcPalette(int index) { return kPc[static_cast<size_t>(index & 15)]; }

std::string RenderSvg(const Grid& grid, const PictureStyle& style) {
  const double w = style.cell_width;
  const double h = style.cell_height;
  const double g = h / 10;        // the gap between a double line's two lines
  const double stroke = h / 14;   // a line's width
  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(w * grid.columns) +
         "\" height=\"" + Number(h * grid.rows) + "\" viewBox=\"0 0 " +
         Number(w * grid.columns) + " " + Number(h * grid.rows) + "\">\n";
  if (!style.title.empty()) {
    svg += "<title>";
    for (char c : style.title) AppendXmlText(svg, static_cast<unsigned char>(c));
    svg += "</title>\n";
  }
  // The background: one rectangle for each run of a colour along a row.
  svg += "<g shape-rendering=\"crispEdges\">\n";
  for (int r = 0; r < grid.rows; ++r) {
    for (int c = 0; c < grid.columns;) {
      int end = c + 1;
      while (end < grid.columns && grid.At(r, end).bg == grid.At(r, c).bg) ++end;
      svg += "<rect x=\"" + Number(c * w) + "\" y=\"" + Number(r * h) + "\" width=\"" +
             Number((end - c) * w) + "\" height=\"" + Number(h) + "\" fill=\"" +
             Hex(grid.At(r, c).bg) + "\"/>\n";
      c = end;
    }
  }
  svg += "</g>\n";
  // The glyphs: runs of text in one colour, and the drawn ones.
  svg += "<g font-family=\"DejaVu Sans Mono, Menlo, Consolas, monospace\" font-size=\"" +
         Number(h * 0.8) + "\" xml:space=\"preserve\">\n";
  for (int r = 0; r < grid.rows; ++r) {
    const double top = r * h;
    for (int c = 0; c < grid.columns;) {
      const Cell& cell = grid.At(r, c);
      const double left = c * w;
      if (auto arms = BoxArms(cell.glyph)) {
        std::vector<Segment> lines;
        AddArmLines(lines, *arms, w / 2, h / 2, w, h, g);
        std::string path;
        for (const Segment& s : lines) {
          // Appended: g++ 12 at -O2 warns falsely (-Wrestrict) about "M" + std::string.
          path += 'M';
          path += Number(left + s.x1);
          path += ' ';
          path += Number(top + s.y1);
          path += 'L';
          path += Number(left + s.x2);
          path += ' ';
          path += Number(top + s.y2);
        }
        svg += "<path d=\"" + path + "\" stroke=\"" + Hex(cell.fg) + "\" stroke-width=\"" +
               Number(stroke) + "\" fill=\"none\">" + (cell.blink ? kBlink : "") + "</path>\n";
        ++c;
        continue;
      }
      if (auto block = BlockOf(cell.glyph)) {
        svg += "<rect x=\"" + Number(left + block->x * w) + "\" y=\"" +
               Number(top + block->y * h) + "\" width=\"" + Number(block->w * w) +
               "\" height=\"" + Number(block->h * h) + "\" fill=\"" + Hex(cell.fg) + "\"" +
               (block->opacity < 1 ? " fill-opacity=\"" + Number(block->opacity) + "\"" : "") +
               ">" + (cell.blink ? kBlink : "") + "</rect>\n";
        ++c;
        continue;
      }
      // A run of ordinary glyphs of one colour and blinking; blanks alone
      // draw nothing.
      int end = c;
      std::string text;
      bool visible = false;
      while (end < grid.columns) {
        const Cell& next = grid.At(r, end);
        if (next.fg != cell.fg || next.blink != cell.blink || BoxArms(next.glyph) ||
            BlockOf(next.glyph)) {
          break;
        }
        if (next.glyph != U' ') visible = true;
        AppendXmlText(text, next.glyph);
        ++end;
      }
      if (visible) {
        // Each glyph in its own cell: the run stretched or squeezed to its
        // cells' width, whatever the font's advance.
        svg += "<text x=\"" + Number(left) + "\" y=\"" + Number(top + h * 0.78) +
               "\" textLength=\"" + Number((end - c) * w) +
               "\" lengthAdjust=\"spacingAndGlyphs\" fill=\"" + Hex(cell.fg) + "\">" + text +
               (cell.blink ? kBlink : "") + "</text>\n";
      }
      c = end;
    }
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace telclock::picture
