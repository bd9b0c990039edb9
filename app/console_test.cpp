/*
 * Drives Console without a sink and compares the screen model it keeps: row texts, cell colours
 * and the cursor. The wrapping and scrolling cases are tables of Script entries, each a function
 * that writes to the screen and the rows and cursor it should leave. Check runs every script on a
 * new Console, so the order of the entries does not matter. The later tests read single cells,
 * because a row's text shows neither colour nor blinking.
 */
#include "app/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace telclock {
namespace {

// The text of a row without its trailing blanks.
std::string Trimmed(const Console& console, int row) {
  std::string text = console.RowText(row);
  // On a blank row nothing is found: npos + 1 wraps to 0 and the whole text is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

struct RowExpectation {
  int row;
  std::string text;  // trailing blanks not counted
};

struct Script {
  const char* name;
  std::function<void(Console&)> run;
  // Rows left out of this list are not compared, so a row that must stay blank needs an entry with
  // an empty text.
  std::vector<RowExpectation> rows;
  int cursor_row;
  // A full row also reads as column 80, since the cursor waits there until more is written.
  int cursor_column;
};

void Check(const Script& s) {
  Console console;
  s.run(console);
  for (const RowExpectation& e : s.rows) {
    EXPECT_EQ(Trimmed(console, e.row), e.text) << s.name << ", row " << e.row;
  }
  EXPECT_EQ(console.Row(), s.cursor_row) << s.name;
  EXPECT_EQ(console.Column(), s.cursor_column) << s.name;
}

// Being at namespace scope, it can be used in the scripts' lambdas without a capture.
const std::string k80(80, 'a');

TEST(ConsoleTest, WrapAndLineEnds) {
  // Emit counts the room left as 80 - column + 1. From column 77 that is 4: "abcd" fits exactly,
  // but WriteNumber(1234) writes six characters, " 1234 ", so it starts on row 2 and leaves the
  // cursor at column 7.
  const Script scripts[] = {
      {"80 characters and a line end take one row",
       [](Console& c) { c.WriteLine(k80); c.Write("b"); },
       {{1, k80}, {2, "b"}, {3, ""}}, 2, 2},
      {"a full row waits at column 80 for the next write",
       [](Console& c) { c.Write(k80); },
       {{1, k80}, {2, ""}}, 1, 80},
      {"a write after a full row starts the next row",
       [](Console& c) { c.Write(k80); c.Write("b"); },
       {{1, k80}, {2, "b"}}, 2, 2},
      {"a carriage return after a full row moves one row",
       [](Console& c) { c.Write(k80); c.Write("\r"); c.Write("b"); },
       {{1, k80}, {2, "b"}}, 2, 2},
      {"an empty line after a full row moves one row",
       [](Console& c) { c.Write(k80); c.WriteLine(); c.WriteLine(); c.Write("b"); },
       {{1, k80}, {2, ""}, {3, "b"}}, 3, 2},
      {"a text that does not fit the rest of the row starts the next",
       [](Console& c) { c.MoveTo(1, 78); c.Write("abcd"); },
       {{1, ""}, {2, "abcd"}}, 2, 5},
      {"a text that just fits stays on the row",
       [](Console& c) { c.MoveTo(1, 77); c.Write("abcd"); },
       {{1, std::string(76, ' ') + "abcd"}, {2, ""}}, 1, 80},
      {"a number that does not fit starts the next row",
       [](Console& c) { c.MoveTo(1, 77); c.WriteNumber(1234); },
       {{1, ""}, {2, " 1234"}}, 2, 7},
      {"a text longer than a row continues from column 1",
       [](Console& c) { c.Write(std::string(100, 'x')); },
       {{1, std::string(80, 'x')}, {2, std::string(20, 'x')}}, 2, 21},
      {"a text longer than a row starts a new row first",
       [](Console& c) { c.Write("ab"); c.Write(std::string(90, 'x')); },
       {{1, "ab"}, {2, std::string(80, 'x')}, {3, std::string(10, 'x')}}, 3, 11},
      {"a carriage return inside a text is a line end",
       [](Console& c) { c.Write("ab\rcd"); c.WriteLine("\re"); },
       {{1, "ab"}, {2, "cd"}, {3, "e"}, {4, ""}}, 4, 1},
      {"other control characters are never written",
       [](Console& c) { c.Write("a\nb\x07\x1b[c\td"); },
       {{1, "ab[cd"}, {2, ""}}, 1, 6},
      {"writing never clears the rest of the row",
       [](Console& c) { c.WriteLine("xxxxxxxxxx"); c.MoveTo(1, 3); c.Write("ab"); },
       {{1, "xxabxxxxxx"}}, 1, 5},
      {"characters 127 to 255 are stored as they are",
       [](Console& c) { c.Write("\x7f\xc4\xff"); },
       {{1, "\x7f\xc4\xff"}}, 1, 4},
  };
  for (const Script& s : scripts) Check(s);
}

TEST(ConsoleTest, ScrollingWindow) {
  const Script scripts[] = {
      {"a line end on row 24 scrolls rows 1 to 24 and leaves row 25",
       [](Console& c) {
         // Row 25 lies outside the starting window of rows 1 to 24, so this text must survive the
         // scroll.
         c.MoveTo(25, 1); c.Write("status");
         c.MoveTo(1, 1); c.WriteLine("title"); c.WriteLine("second");
         // The line end on the window's last row scrolls once: "title" is lost, "second" moves to
         // row 1 and "last" to row 23, while the cursor stays on row 24.
         c.MoveTo(24, 1); c.WriteLine("last");
       },
       {{1, "second"}, {23, "last"}, {24, ""}, {25, "status"}}, 24, 1},
      {"the error line before the dialogue lands on row 23",
       [](Console& c) {
         c.WriteLine("title");
         // WriteNumber supplies the blanks on both sides of 68, so the three writes join into one
         // sentence.
         c.SetColor(28); c.MoveTo(24, 1); c.Write("Error"); c.WriteNumber(68);
         c.WriteLine("has occurred! Program operation terminated.");
       },
       {{1, ""}, {23, "Error 68 has occurred! Program operation terminated."}, {24, ""}}, 24, 1},
      {"rows above the window stay while it scrolls",
       [](Console& c) {
         c.MoveTo(10, 1); c.Write("header");
         // Setting the window moves the cursor to row 11, where "first" lands. The later scroll
         // copies the blank row 12 over it and leaves row 10 alone.
         c.SetScrollWindow(11, 25); c.WriteLine("first");
         c.MoveTo(25, 1); c.WriteLine("bottom");
       },
       {{10, "header"}, {11, ""}, {24, "bottom"}, {25, ""}}, 25, 1},
      {"setting the window puts the cursor at its top",
       [](Console& c) { c.MoveTo(5, 9); c.SetScrollWindow(11, 25); c.Write("x"); },
       {{11, "x"}}, 11, 2},
      {"a line end on row 25 outside the window moves nothing",
       [](Console& c) { c.MoveTo(1, 1); c.Write("top"); c.MoveTo(25, 1); c.WriteLine("a"); c.Write("b"); },
       {{1, "top"}, {24, ""}, {25, "b"}}, 25, 2},
      {"a full last row scrolls only when more follows",
       [](Console& c) { c.SetScrollWindow(11, 25); c.MoveTo(25, 1); c.Write(k80); },
       {{24, ""}, {25, k80}}, 25, 80},
      {"a text continuing past the window's last row scrolls it",
       [](Console& c) {
         // At column 1 a text too long for the row is not moved down first. 80 characters fill row
         // 25, then the two left over force a line end, which scrolls the full row to 24.
         c.SetScrollWindow(11, 25); c.MoveTo(25, 1); c.Write(k80 + "zz");
       },
       {{24, k80}, {25, "zz"}}, 25, 3},
  };
  for (const Script& s : scripts) Check(s);
}

TEST(ConsoleTest, ScrolledInRowIsBlankInCurrentColours) {
  Console console;
  console.SetScrollWindow(11, 25);
  console.MoveTo(25, 1);
  console.Write("old");
  // The colours change after "old" is written and before the line end, because the scrolled-in row
  // takes the colours in force at the scroll, not those of the text above it.
  console.SetColor(15, 1, 0);
  console.WriteLine();
  EXPECT_EQ(console.RowText(24).substr(0, 3), "old");
  const Cell blank{' ', 15, false, 1};
  EXPECT_EQ(console.At(25, 1), blank);
  EXPECT_EQ(console.At(25, 80), blank);
}

TEST(ConsoleTest, ClearBlanksOnlyTheWindowRows) {
  // The last window is a single row, where top and bottom are equal.
  static const struct {
    int top, bottom;
  } windows[] = {{1, 24}, {11, 25}, {5, 5}};
  for (const auto& w : windows) {
    Console console;
    for (int r = 1; r <= kScreenRows; ++r) {
      console.MoveTo(r, 1);
      // Written without a line end: one on row 24 would scroll the rows already filled.
      console.Write("row" + std::to_string(r));
    }
    console.SetScrollWindow(w.top, w.bottom);
    // SetScrollWindow has already put the cursor at the window's top, so it is moved away here;
    // otherwise the cursor checks at the end would pass even if Clear left it alone.
    console.MoveTo(w.bottom, 40);
    console.SetColor(11, 0, 0);
    console.Clear();
    for (int r = 1; r <= kScreenRows; ++r) {
      const bool inside = r >= w.top && r <= w.bottom;
      EXPECT_EQ(Trimmed(console, r), inside ? "" : "row" + std::to_string(r))
          << "window " << w.top << "-" << w.bottom << ", row " << r;
      if (inside) {
        // The text alone cannot show which colours the row was blanked in.
        EXPECT_EQ(console.At(r, 1).fg, 11) << "row " << r;
      }
    }
    EXPECT_EQ(console.Row(), w.top);
    EXPECT_EQ(console.Column(), 1);
  }
}

TEST(ConsoleTest, WriteNumber) {
  // 32768 does not fit 16 bits, so the lowest value prints correctly only because WriteNumber
  // negates it as an int.
  static const struct {
    int16_t value;
    const char* text;
  } cases[] = {
      {0, " 0 "}, {5, " 5 "}, {-1, "-1 "}, {32767, " 32767 "}, {-32768, "-32768 "},
  };
  for (const auto& c : cases) {
    Console console;
    console.Write("[");
    console.WriteNumber(c.value);
    // The closing bracket keeps the number's trailing blank from being trimmed away before the
    // comparison.
    console.Write("]");
    EXPECT_EQ(Trimmed(console, 1), std::string("[") + c.text + "]") << c.value;
    EXPECT_EQ(console.Row(), 1) << c.value;  // no line end
  }
}

TEST(ConsoleTest, ColoursOfWrittenCells) {
  // A foreground of 28 is stored as colour 28 & 15 = 12 with blinking on; 16 gives colour 0,
  // blinking.
  static const struct {
    int foreground;
    Cell cell;
  } cases[] = {
      {11, {'x', 11, false, 0}},
      {28, {'x', 12, true, 0}},
      {16, {'x', 0, true, 0}},
      {31, {'x', 15, true, 0}},
      {7, {'x', 7, false, 0}},
  };
  for (const auto& c : cases) {
    Console console;
    console.SetColor(c.foreground);
    console.Write("x");
    EXPECT_EQ(console.At(1, 1), c.cell) << c.foreground;
    // Foreground() returns the number as set, 28 for instance, not the colour and blink flag that
    // the cell holds.
    EXPECT_EQ(console.Foreground(), c.foreground);
  }
}

TEST(ConsoleTest, StartState) {
  Console console;
  EXPECT_EQ(console.WindowTop(), 1);
  EXPECT_EQ(console.WindowBottom(), 24);
  EXPECT_EQ(console.Row(), 1);
  EXPECT_EQ(console.Column(), 1);
  EXPECT_TRUE(console.CursorVisible());
  // Visibility is part of the model, so it changes without a sink too.
  console.SetCursor(false);
  EXPECT_FALSE(console.CursorVisible());
}

}  // namespace
}  // namespace telclock
