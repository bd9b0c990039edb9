/*
 * Checks the two terminal renderers by driving a real Console over them and reading back the bytes
 * they write to a pipe or a pseudo-terminal. The screen tests feed those bytes to a libvterm
 * terminal and compare it cell by cell with the console's own model, before and after Restore;
 * other tests compare exact byte strings. OutputPipe::Take marks the stages: a test calls it to
 * drop what setup sent, so that the next Take shows just the step under test. Scripts such as
 * Header and Dialogue build on one another's cursor, colour and window, so their order matters.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/cp437.h"
#include "testing/output_pipe.h"

namespace telclock::platform {
namespace {

using telclock::testing::OutputPipe;

// libvterm as the independent terminal that rebuilds what the bytes draw.
class Vterm {
 public:
  // libvterm keeps the addresses of callbacks_ and of this object, so a Vterm must stay where it
  // was made. The reset comes after the callbacks are set, so that the terminal's initial cursor
  // properties reach OnTermProp.
  Vterm(int rows, int columns) : rows_(rows), columns_(columns) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = &Vterm::OnTermProp;
    callbacks_.sb_pushline = &Vterm::OnPushLine;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Vterm() { vterm_free(vt_); }

  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // Rows and columns are 1-based here, as in Console, and 0-based in libvterm.
  VTermScreenCell CellAt(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    return cell;
  }
  // The row's text as UTF-8, without trailing blanks.
  std::string Row(int row) const {
    char buf[1024];
    // The rectangle is start row, end row, start column, end column, with the ends exclusive: row
    // 25 is asked for as 24 to 25.
    const size_t n = vterm_screen_get_text(screen_, buf, sizeof buf,
                                           VTermRect{row - 1, row, 0, columns_});
    std::string text(buf, n);
    // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text
    // is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }
  std::pair<int, int> Cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.row + 1, pos.col + 1};
  }
  bool cursor_visible = true;
  int cursor_shape = 0;
  // The rows scrolled off the top of the whole screen, oldest first, as
  // UTF-8 without trailing blanks.
  std::vector<std::string> scrollback;
  int rows() const { return rows_; }

 private:
  // Called by libvterm for a line leaving the top of the screen; `user` is the Vterm given at
  // registration. A cell's first character is 0 where nothing was written, which becomes a blank
  // here. Returning 1 says the line was taken.
  static int OnPushLine(int columns, const VTermScreenCell* cells, void* user) {
    std::string text;
    for (int c = 0; c < columns; ++c) {
      const uint32_t ch = cells[c].chars[0];
      if (ch == 0 || ch > 0x7f) {
        text += ch == 0 ? ' ' : '?';  // the tests push ASCII only
      } else {
        text += static_cast<char>(ch);
      }
    }
    text.erase(text.find_last_not_of(' ') + 1);
    static_cast<Vterm*>(user)->scrollback.push_back(text);
    return 1;
  }
  static int OnTermProp(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Vterm*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean;
    if (prop == VTERM_PROP_CURSORSHAPE) self->cursor_shape = value->number;
    return 1;
  }

  int rows_;
  int columns_;
  VTerm* vt_;
  VTermScreen* screen_;
  // Zeroed, so that the callbacks not set in the constructor are null and libvterm skips them.
  VTermScreenCallbacks callbacks_{};
};

// The PC colour number of a vterm colour (vterm numbers in the ANSI order),
// or -1 for the terminal's default.
int PcColour(const VTermColor& colour) {
  // ANSI counts red as bit 0 and blue as bit 2, the PC the other way round. Index 9, bright red,
  // has low bits 1, giving PC 4, and its bit 8 is kept, giving 12.
  static constexpr int kPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (!VTERM_COLOR_IS_INDEXED(&colour) || colour.indexed.idx > 15) return -1;
  return kPc[colour.indexed.idx & 7] + (colour.indexed.idx & 8);
}

std::string Separator() { return std::string(80, '\xC4'); }

// 12 + 36 + 32 characters: exactly 80 columns, so the title fills its row and the line end after
// it must not leave an empty row.
const std::string kTitle = "TELCLOCK 2.0" + std::string(36, ' ') + "Sets the clock from a phone line";

// Writes rows 1, 2, 4 and 10. Row 10 is the last one written, which is why a Restore straight
// after it puts the cursor on row 11.
void Header(Console& c) {
  c.SetColor(11, 0, 0);
  c.Clear();
  c.SetCursor(false);
  c.WriteLine(kTitle);
  c.SetColor(14);
  c.WriteLine(Separator());
  c.SetColor(10);
  c.WriteLine();
  c.Write(" Using COM port: COM");
  c.WriteLine("1");
  c.MoveTo(10, 1);
  c.SetColor(14);
  c.WriteLine(Separator());
}

// Needs nothing from Header, but leaves the state the echo tests start from: window 11 to 25,
// cursor shown at its top left, colour 15. Row 8 is written before the window is set, as it lies
// outside it.
void Dialogue(Console& c) {
  c.MoveTo(8, 1);
  c.SetColor(11);
  c.WriteLine("Now dialing time service...");
  c.SetScrollWindow(11, 25);
  c.MoveTo(11, 1);
  c.SetCursor(true);
  c.SetColor(15);
}

// One run of the console and what must hold after it. A restored_row of 26 stands for a row the
// 25-row terminal doesn't have, so the test then expects the content one row higher and the cursor
// on row 25.
struct ScreenScript {
  const char* name;
  std::function<void(Console&)> run;
  bool keeps_row_25;   // row 25 is blank: the run never wrote there
  int restored_row;    // where the cursor goes at the end
};

const ScreenScript kScreenScripts[] = {
    {"header", Header, true, 11},
    {"error trap before the dialogue",
     [](Console& c) {
       Header(c);
       // 28 is colour 12 plus 16, and the 16 makes it blink.
       c.SetColor(28);
       // Row 24 ends the default window, so the line end below scrolls rows 1 to 24 up by one. The
       // text ends on row 23 and the cursor is restored to row 24, not 25.
       c.MoveTo(24, 1);
       c.Write("Error");
       c.WriteNumber(68);
       c.WriteLine("has occurred! Program operation terminated.");
     },
     true, 24},
    {"dialogue echo scrolling in rows 11 to 25",
     [](Console& c) {
       Header(c);
       Dialogue(c);
       // The window has 15 rows: 14 line ends bring the cursor from row 11 to row 25, and the
       // other 6 each scroll the window.
       for (int line = 0; line < 20; ++line) {
         const std::string text = "61396 356 1726" + std::to_string(10 + line) + " UTC *\r";
         for (char ch : text) c.Write(std::string(1, ch));
       }
       for (int i = 0; i < 80; ++i) c.Write("=");
       c.Write("\r");
       c.SetColor(12);
       c.WriteLine();
       // This line end scrolls too, so the last text stands on row 24 and row 25 is blank again,
       // though the run wrote there. Hence keeps_row_25 is false while the restored row is 25.
       c.WriteLine("No connection");
     },
     false, 25},
    {"colours, blinking, wraps and every glyph",
     [](Console& c) {
       c.SetColor(7, 0, 0);
       c.Clear();
       // 0 to 15 are the steady colours, 16 to 31 the same ones blinking.
       for (int fg = 0; fg < 32; ++fg) {
         c.SetColor(fg);
         c.Write("#");
       }
       c.SetColor(15, 4, 0);
       c.MoveTo(3, 75);
       // 12 characters where columns 75 to 80 leave room for six, to exercise the wrap.
       c.Write("does not fit");
       c.WriteNumber(-32768);
       c.SetColor(10, 0, 0);
       c.MoveTo(6, 1);
       std::string all;
       // 224 characters, which is two full rows and 64 columns of a third.
       for (int ch = 32; ch < 256; ++ch) all += static_cast<char>(ch);
       c.Write(all);
       c.SetScrollWindow(20, 22);
       c.SetColor(14, 1, 0);
       c.Clear();
       c.Write("inside");
       c.MoveTo(25, 1);
       c.SetColor(13);
       c.Write(std::string(80, 'z'));  // column 80 of row 25 must not scroll
     },
     false, 26},
};

// Every non-blank cell of the model, text and colours, is on the vterm screen.
void ExpectSameScreen(const Console& console, const Vterm& vt, bool keeps_row_25,
                      const std::string& name) {
  for (int r = 1; r <= kScreenRows; ++r) {
    if (r == 25 && keeps_row_25) {
      EXPECT_EQ(vt.Row(25), "") << name;
      continue;
    }
    for (int col = 1; col <= kScreenColumns; ++col) {
      const Cell& want = console.At(r, col);
      const VTermScreenCell got = vt.CellAt(r, col);
      // The model holds a space where the terminal may hold 0 for a cell never written, so both
      // are reduced to 0 before comparing.
      const char32_t glyph = want.ch == ' ' ? 0 : Cp437ToUnicode(want.ch);
      const char32_t shown = got.chars[0] == ' ' ? 0 : got.chars[0];
      ASSERT_EQ(shown, glyph) << name << " at " << r << "," << col;
      // Blanks are matched by glyph alone; their colours are not compared.
      if (glyph == 0) continue;
      EXPECT_EQ(PcColour(got.fg), want.fg) << name << " at " << r << "," << col;
      EXPECT_EQ(PcColour(got.bg), want.bg) << name << " at " << r << "," << col;
      EXPECT_EQ(got.attrs.blink != 0, want.blink) << name << " at " << r << "," << col;
    }
  }
}

TEST(ScreenRendererTest, RebuiltScreenMatchesTheModel) {
  for (const ScreenScript& s : kScreenScripts) {
    OutputPipe out;
    ASSERT_TRUE(out.ok());
    Vterm vt(25, 80);
    // The shell's earlier output, and the command line on row 25; a
    // scrolling region and a colour of its own left behind.
    const std::string earlier[] = {"$ make", "earlier output", "user@host:~$ telclock"};
    // Leaves a blue background and a region of rows 5 to 20, which would spoil the move into the
    // scrollback if the renderer relied on defaults. Setting a region homes the cursor, so the
    // cursor is put back last, at column 22 behind the 21-character command line.
    vt.Feed(earlier[0] + "\r\n" + earlier[1] + "\x1b[25;1H" + earlier[2] +
            "\x1b[44m\x1b[5;20r\x1b[25;22H");
    ScreenRenderer renderer(out.WriteEnd(), 25, 80);
    Console console(&renderer);
    s.run(console);
    vt.Feed(out.Take());
    // Before the first drawing all 25 rows went into the scrollback, in
    // order, and the rows were left blank in the default colours.
    ASSERT_GE(vt.scrollback.size(), 25u) << s.name;
    // A script that scrolls from row 1 may push more rows after these, so the oldest 25 are the
    // ones compared.
    for (int r = 1; r <= 25; ++r) {
      const std::string want = r <= 2 ? earlier[r - 1] : r == 25 ? earlier[2] : "";
      EXPECT_EQ(vt.scrollback[r - 1], want) << s.name << ", row " << r;
    }
    ExpectSameScreen(console, vt, s.keeps_row_25, s.name);
    EXPECT_EQ(vt.cursor_visible, console.CursorVisible()) << s.name;
    // While the cursor is hidden its place can't be seen, so the renderer is not held to it.
    if (console.CursorVisible()) {
      EXPECT_EQ(vt.Cursor(), std::make_pair(console.Row(), console.Column())) << s.name;
      EXPECT_EQ(vt.cursor_shape, VTERM_PROP_CURSORSHAPE_BLOCK) << s.name;
    }

    renderer.Restore();
    // Kept as well as fed, because Vterm records neither auto-wrap nor whether the shape is the
    // terminal's default.
    const std::string restore = out.Take();
    vt.Feed(restore);
    EXPECT_TRUE(vt.cursor_visible) << s.name;
    EXPECT_NE(restore.find("\x1b[0 q"), std::string::npos) << s.name;  // the default shape
    EXPECT_NE(restore.find("\x1b[?7h"), std::string::npos) << s.name;  // auto-wrap on
    if (s.restored_row <= 25) {
      // The content stays in view and the cursor is under the last row written.
      ExpectSameScreen(console, vt, s.keeps_row_25, s.name + std::string(" restored"));
      EXPECT_EQ(vt.Cursor(), std::make_pair(s.restored_row, 1)) << s.name;
    } else {
      // Row 25 was written: the terminal moved up by one to make room.
      EXPECT_EQ(vt.Row(24), std::string(80, 'z')) << s.name;
      EXPECT_EQ(vt.Cursor(), std::make_pair(25, 1)) << s.name;
      // 25 rows from before the first drawing and one from making room; scrolling inside rows 20
      // to 22 adds none.
      EXPECT_EQ(vt.scrollback.size(), 26u) << s.name;
    }
    // Attributes are reset and the scrolling region is the whole terminal:
    // a line end on the last row moves row 1 away.
    const auto [row, column] = vt.Cursor();
    vt.Feed("x");
    EXPECT_EQ(PcColour(vt.CellAt(row, column).fg), -1) << s.name;
    EXPECT_EQ(vt.CellAt(row, column).attrs.blink, 0u) << s.name;
    const std::string row2 = vt.Row(2);
    // A region left at rows 11 to 25 would scroll on this line feed as well, but row 1 would stay
    // where it is.
    vt.Feed("\x1b[25H\n");
    EXPECT_EQ(vt.Row(1), row2) << s.name;
  }
}

// On a larger terminal every one of its rows goes into the scrollback, those
// right of and below the 80 by 25 corner too; the screen is drawn in the
// corner and the rest stays blank.
TEST(ScreenRendererTest, LargerTerminalMovesAllItsRowsIntoTheScrollback) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  Vterm vt(30, 100);
  // The text expected from row r: 80 columns of padding, with "below" at their start under row 25,
  // then the mark at column 81.
  auto earlier = [](int r) {
    return (r > 25 ? "below" + std::string(75, ' ') : std::string(80, ' ')) + "right " +
           std::to_string(r);
  };
  for (int r = 1; r <= 30; ++r) {
    vt.Feed("\x1b[" + std::to_string(r) + ";81Hright " + std::to_string(r) +
            (r > 25 ? "\x1b[" + std::to_string(r) + ";1Hbelow" : ""));
  }
  ScreenRenderer renderer(out.WriteEnd(), 30, 100);
  Console console(&renderer);
  Header(console);
  Dialogue(console);
  for (int i = 0; i < 20; ++i) console.WriteLine("line " + std::to_string(i));
  renderer.Restore();
  vt.Feed(out.Take());
  // Exactly 30: the dialogue scrolls from row 11 down, so it sends nothing to the scrollback.
  ASSERT_EQ(vt.scrollback.size(), 30u);
  for (int r = 1; r <= 30; ++r) EXPECT_EQ(vt.scrollback[r - 1], earlier(r)) << r;
  for (int r = 1; r <= 30; ++r) EXPECT_EQ(vt.Row(r).find("right"), std::string::npos) << r;
  for (int r = 26; r <= 30; ++r) EXPECT_EQ(vt.Row(r), "") << r;
  EXPECT_EQ(vt.Row(24), "line 19");
  EXPECT_EQ(vt.Cursor(), std::make_pair(25, 1));
}

TEST(ScreenRendererTest, EchoOfOneCharacterCostsFewBytes) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  ScreenRenderer renderer(out.WriteEnd(), 25, 80);
  Console console(&renderer);
  Header(console);
  Dialogue(console);
  // Gets the colour, the modes and the cursor's place sent, so that the next characters cost their
  // own bytes and no more.
  console.Write("A");
  out.Take();
  // Run in order, each from where the last one left the cursor: the "\r" leaves row 11 for row 12,
  // and the move omits the column because it defaults to 1.
  static const struct {
    const char* write;
    const char* bytes;
  } cases[] = {
      {"T", "T"},
      {"O", "O"},
      {"\r", "\x1b[12H"},
      {"\xC4", "\xe2\x94\x80"},
  };
  for (const auto& c : cases) {
    console.Write(c.write);
    EXPECT_EQ(out.Take(), c.bytes) << c.write;
  }
  console.MoveTo(25, 5);
  out.Take();
  console.Write("\r");  // the window scrolls by an index on its last row
  // The index scrolls the window but keeps column 5, so a carriage return follows. The literal is
  // split because D is a hex digit and would be read as part of the escape.
  EXPECT_EQ(out.Take(), "\x1b" "D\r");
  console.SetColor(12);
  EXPECT_EQ(out.Take(), "");  // colours are sent with the next text
  console.Write("x");
  // PC colour 12 is ANSI bright red, 91. The background and blinking haven't changed, so they
  // aren't sent again.
  EXPECT_EQ(out.Take(), "\x1b[91mx");
}

TEST(ScreenRendererTest, NothingIsSentBeforeTheRunDraws) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  {
    // The block ends before the check, so bytes sent by the destructors would be seen too.
    ScreenRenderer renderer(out.WriteEnd(), 25, 80);
    Console console(&renderer);
    console.SetColor(11, 0, 0);
    console.MoveTo(3, 3);
  }
  EXPECT_EQ(out.Take(), "");
}

TEST(LineRendererTest, TextsInOrderWithoutCursorMovement) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  LineRenderer renderer(out.WriteEnd(), false);
  Console console(&renderer);
  Header(console);
  console.MoveTo(8, 1);
  console.WriteLine("Now dialing time service...");
  console.SetScrollWindow(11, 25);
  console.SetCursor(true);
  console.Write("AT");
  // CR and LF together must end the line once.
  console.Write("\r\n");
  console.Write("OK");
  // "OK" is still open here; text at another row ends that line first.
  console.MoveTo(24, 1);
  console.Write("Error");
  console.WriteNumber(5);
  // The number prints as " 5 ", so eight columns are used and 80 more don't fit: the dashes start
  // a new line.
  console.Write(std::string(80, '-'));
  // The bell must not reach the output. The literal is split because e is a hex digit.
  console.WriteLine("\x07" "end");
  console.Write("last");
  renderer.Restore();
  const std::string sep = "\xe2\x94\x80";
  std::string separator;
  for (int i = 0; i < 80; ++i) separator += sep;
  EXPECT_EQ(out.Take(),
            kTitle + "\n" + separator + "\n\n Using COM port: COM1\n" + separator +
                "\nNow dialing time service...\nAT\nOK\nError 5 \n" + std::string(80, '-') +
                "\nend\nlast\n");
}

TEST(LineRendererTest, ColoursOnlyWhenAsked) {
  // The first text sends a reset and the whole look, later ones just what differs: from 28 to 15
  // that is 97 and 25, which ends the blinking. With colours, Restore resets the attributes before
  // it ends the open line.
  static const struct {
    bool colours;
    int first, second;
    const char* bytes;
  } cases[] = {
      {false, 11, 28, "title\nred\n"},
      {true, 11, 28, "\x1b[0;96;40mtitle\n\x1b[91;5mred\x1b[0m\n"},
      {true, 28, 15, "\x1b[0;91;40;5mtitle\n\x1b[97;25mred\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    OutputPipe out;
    ASSERT_TRUE(out.ok());
    LineRenderer renderer(out.WriteEnd(), c.colours);
    Console console(&renderer);
    console.SetColor(c.first, 0, 0);
    console.Clear();
    console.WriteLine("title");
    console.SetColor(c.second);
    console.Write("red");
    renderer.Restore();
    EXPECT_EQ(out.Take(), c.bytes) << c.colours << " " << c.first;
  }
}

TEST(TerminalTest, EmergencyRestoreRepeatsTheRestoreBytes) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  ScreenRenderer renderer(out.WriteEnd(), 25, 80);
  Console console(&renderer);
  Header(console);
  out.Take();
  EmergencyRestoreTerminal();
  const std::string emergency = out.Take();
  // Setting the region homes the cursor, so the move to row 11 has to come after it.
  EXPECT_EQ(emergency, "\x1b[0m\x1b[r\x1b[?25h\x1b[0 q\x1b[11H\x1b[?7h");
  // The emergency restore doesn't count as Restore, so the renderer still sends the same bytes
  // itself.
  renderer.Restore();
  EXPECT_EQ(out.Take(), emergency);
  EmergencyRestoreTerminal();  // nothing is in use any more
  EXPECT_EQ(out.Take(), "");
}

// Where the locale's character set is not UTF-8, both renderers send the
// nearest ASCII of each glyph.
TEST(TerminalTest, AsciiGlyphsWithoutUtf8) {
  // Corners become '+', lines '-' and '|', and the full block '#'; 0x82 gives '?' and 0xFF a
  // blank. The closing '.' keeps that blank off the end of the text.
  const std::string box = "\xDA\xC4\xC4\xBF\xB3\xDB\x82\xFF.";
  {
    OutputPipe out;
    ASSERT_TRUE(out.ok());
    LineRenderer renderer(out.WriteEnd(), false, false);
    Console console(&renderer);
    console.WriteLine(Separator());
    console.Write(box);
    renderer.Restore();
    EXPECT_EQ(out.Take(), std::string(80, '-') + "\n+--+|#? .\n");
  }
  {
    OutputPipe out;
    ASSERT_TRUE(out.ok());
    ScreenRenderer renderer(out.WriteEnd(), 25, 80, true, false);
    Console console(&renderer);
    console.MoveTo(3, 1);
    console.Write("a");
    out.Take();
    console.Write(box);
    EXPECT_EQ(out.Take(), "+--+|#? .");
  }
}

// The renderer for each output, why a terminal gets line mode, and the
// glyphs' character set from the locale.
TEST(TerminalTest, MakeRendererFollowsTheOutputAndTheLocale) {
  static const struct {
    const char* name;
    int rows;  // 0: a pipe
    int columns;
    const char* term;
    const char* locale;
    bool screen;
    const char* reason;
    const char* separator;  // what character 196 is sent as
  } cases[] = {
      {"pipe", 0, 0, "xterm", "C.UTF-8", false, "", "\xe2\x94\x80"},
      {"pipe, C locale", 0, 0, "xterm", "C", false, "", "-"},
      {"80x25", 25, 80, "xterm", "C.UTF-8", true, "", "\xe2\x94\x80"},
      {"80x25, POSIX locale", 25, 80, "xterm", "POSIX", true, "", "-"},
      {"80x24", 24, 80, "xterm", "C.UTF-8", false, "the terminal is 80x24; the screen needs 80x25",
       "\xe2\x94\x80"},
      {"79x40", 40, 79, "xterm", "C", false, "the terminal is 79x40; the screen needs 80x25", "-"},
      {"size unknown", -1, -1, "xterm", "C.UTF-8", false,
       "the terminal does not tell its size; the screen needs 80x25", "\xe2\x94\x80"},
      {"dumb terminal", 24, 80, "dumb", "C.UTF-8", false, "", "\xe2\x94\x80"},
  };
  // Copied into strings because setenv may invalidate what getenv returned; the null check later
  // tells an unset variable from an empty one.
  const char* saved_locale = std::getenv("LC_ALL");
  const std::string saved = saved_locale != nullptr ? saved_locale : "";
  const char* saved_term_value = std::getenv("TERM");
  const std::string saved_term = saved_term_value != nullptr ? saved_term_value : "";
  for (const auto& c : cases) {
    // LC_ALL outranks LC_CTYPE and LANG, so the caller's own locale settings have no say.
    setenv("LC_ALL", c.locale, 1);
    setenv("TERM", c.term, 1);
    OutputPipe pipe_out;
    ASSERT_TRUE(pipe_out.ok());
    int master = -1;
    int terminal = -1;
    if (c.rows != 0) {
      winsize size{};
      // A size of 0 by 0 is how a terminal that doesn't know its size reports it.
      size.ws_row = static_cast<unsigned short>(c.rows < 0 ? 0 : c.rows);
      size.ws_col = static_cast<unsigned short>(c.columns < 0 ? 0 : c.columns);
      ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, &size), 0) << c.name;
      // The terminal side is still open when the output is read, so a blocking read would wait for
      // ever once the bytes are used up.
      fcntl(master, F_SETFL, O_NONBLOCK);
    }
    // A marker, so that a reason left alone can be told from one set to an empty string.
    std::string reason = "untouched";
    auto renderer = MakeRenderer(c.rows != 0 ? terminal : pipe_out.WriteEnd(), &reason);
    EXPECT_EQ(dynamic_cast<ScreenRenderer*>(renderer.get()) != nullptr, c.screen) << c.name;
    EXPECT_EQ(reason, *c.reason != '\0' ? c.reason : "untouched") << c.name;
    {
      Console console(renderer.get());
      console.MoveTo(3, 1);
      console.Write("\xC4");
      // Must come before the descriptors are closed below, as the renderer itself lives until the
      // end of the loop body.
      renderer->Restore();
    }
    std::string bytes;
    if (c.rows != 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(master, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      close(master);
      close(terminal);
    } else {
      bytes = pipe_out.Take();
    }
    // Searched for rather than compared whole, since a terminal may turn line ends into CR LF and
    // the screen sends its own sequences around the glyph.
    EXPECT_NE(bytes.find(c.separator), std::string::npos) << c.name << ": " << bytes;
    // The program's own locale is the "C" one still.
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C") << c.name;
  }
  if (saved_locale != nullptr) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  if (saved_term_value != nullptr) {
    setenv("TERM", saved_term.c_str(), 1);
  } else {
    unsetenv("TERM");
  }
}

}  // namespace
}  // namespace telclock::platform
