#include "tools/screen_picture/picture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace telclock::picture {
namespace {

struct Line {
  double x1, y1, x2, y2;
};

// The straight lines of every path in the document ("Mx yLx y" pairs).
std::vector<Line> PathLines(const std::string& svg) {
  std::vector<Line> lines;
  const std::string open = "<path d=\"";
  for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at)) {
    at += open.size();
    std::string d = svg.substr(at, svg.find('"', at) - at);
    for (char& c : d) {
      if (c == 'M' || c == 'L') c = ' ';
    }
    std::istringstream numbers(d);
    Line l;
    while (numbers >> l.x1 >> l.y1 >> l.x2 >> l.y2) lines.push_back(l);
  }
  return lines;
}

std::string One(char32_t glyph, const PictureStyle& style) {
  Grid grid(1, 1);
  grid.At(0, 0).glyph = glyph;
  return RenderSvg(grid, style);
}

// Where the lines of a glyph cross each side of its cell: a single arm at the
// middle, a double arm's two lines either side of it, so that the glyphs of
// neighbouring cells join.
TEST(PictureTest, BoxLinesMeetTheirNeighboursAtTheCellsEdges) {
  PictureStyle style;
  style.cell_width = 10;
  style.cell_height = 20;
  const double g = 2;  // a double line's lines lie 2 px either side of the middle
  const std::set<double> none, single_v = {5}, double_v = {5 - g, 5 + g}, single_h = {10},
                               double_h = {10 - g, 10 + g};
  struct Case {
    char32_t glyph;
    std::set<double> top, right, bottom, left;  // x on top and bottom, y on the sides
  } cases[] = {
      {U'─', none, single_h, none, single_h}, {U'│', single_v, none, single_v, none},
      {U'╔', none, double_h, double_v, none}, {U'╬', double_v, double_h, double_v, double_h},
      {U'╟', double_v, single_h, double_v, none}, {U'╤', none, double_h, single_v, double_h},
      {U'╪', single_v, double_h, single_v, double_h}, {U'┼', single_v, single_h, single_v, single_h},
  };
  for (const Case& c : cases) {
    std::set<double> top, right, bottom, left;
    for (const Line& l : PathLines(One(c.glyph, style))) {
      for (auto [x, y] : {std::pair{l.x1, l.y1}, std::pair{l.x2, l.y2}}) {
        if (y == 0) top.insert(x);
        if (y == 20) bottom.insert(x);
        if (x == 0) left.insert(y);
        if (x == 10) right.insert(y);
      }
    }
    EXPECT_EQ(top, c.top) << "U+" << std::hex << static_cast<int>(c.glyph);
    EXPECT_EQ(right, c.right) << "U+" << std::hex << static_cast<int>(c.glyph);
    EXPECT_EQ(bottom, c.bottom) << "U+" << std::hex << static_cast<int>(c.glyph);
    EXPECT_EQ(left, c.left) << "U+" << std::hex << static_cast<int>(c.glyph);
  }
}

// A double corner closes: its outer lines meet at one point and its inner
// lines at another, with no gap and no overshoot.
TEST(PictureTest, ADoubleCornersLinesMeet) {
  PictureStyle style;
  style.cell_width = 10;
  style.cell_height = 20;
  auto lines = PathLines(One(U'╔', style));
  ASSERT_EQ(lines.size(), 4u);
  std::multiset<std::pair<double, double>> starts;
  for (const Line& l : lines) starts.insert({l.x1, l.y1});
  EXPECT_EQ(starts.count({3, 8}), 2u);    // outer: left of and above the middle
  EXPECT_EQ(starts.count({7, 12}), 2u);   // inner: right of and below it
}

TEST(PictureTest, RowsColoursAndTextAsTheCellsHoldThem) {
  Grid grid(1, 6);
  const char32_t text[] = U"a<&> b";
  for (int c = 0; c < 6; ++c) {
    grid.At(0, c).glyph = text[c];
    grid.At(0, c).bg = PcPalette(c < 3 ? 1 : 4);
    grid.At(0, c).fg = PcPalette(14);
  }
  grid.At(0, 5).blink = true;
  grid.At(0, 5).fg = PcPalette(12);
  PictureStyle style;
  style.title = "a & b";
  std::string svg = RenderSvg(grid, style);

  EXPECT_NE(svg.find("<title>a &amp; b</title>"), std::string::npos) << svg;
  // One background rectangle a run of colour.
  EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"30\" height=\"20\" fill=\"#0000aa\"/>"),
            std::string::npos) << svg;
  EXPECT_NE(svg.find("<rect x=\"30\" y=\"0\" width=\"30\" height=\"20\" fill=\"#aa0000\"/>"),
            std::string::npos) << svg;
  // The yellow run escaped and stretched to its five cells; the blinking red
  // glyph a run of its own, and the only one that blinks.
  EXPECT_NE(svg.find("textLength=\"50\" lengthAdjust=\"spacingAndGlyphs\" fill=\"#ffff55\">"
                     "a&lt;&amp;&gt; </text>"),
            std::string::npos) << svg;
  EXPECT_NE(svg.find("fill=\"#ff5555\">b<animate"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("<animate"), svg.rfind("<animate")) << svg;
}

// The tool end to end: a program on its pseudo-terminal draws in ANSI
// colours, which the picture shows in the PC's palette, and its status comes
// back.
TEST(ScreenPictureTest, DrawsWhatTheProgramLeftAndPassesItsStatusOn) {
  char folder[] = "/tmp/screen_picture_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string output = std::string(folder) + "/screen.svg";
  // Bright yellow on blue, then light grey on brown-yellow (SGR 43: the PC's brown).
  std::string command = std::string(SCREEN_PICTURE_BINARY) + " --rows 3 --columns 20 " + output +
                        " sh -c 'printf \"\\033[93;44mHELLO\\033[0;43m \\033[0m\\r\\n\"; exit 3'";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream file(output);
  std::stringstream svg;
  svg << file.rdbuf();
  EXPECT_NE(svg.str().find("fill=\"#ffff55\">HELLO</text>"), std::string::npos) << svg.str();
  EXPECT_NE(svg.str().find("width=\"50\" height=\"20\" fill=\"#0000aa\""), std::string::npos)
      << svg.str();
  EXPECT_NE(svg.str().find("width=\"10\" height=\"20\" fill=\"#aa5500\""), std::string::npos)
      << svg.str();
  std::remove(output.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace telclock::picture
