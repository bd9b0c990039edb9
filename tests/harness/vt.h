// Inside the harness: one libvterm terminal, the independent terminal that
// rebuilds what a program draws, and the probes of the modes libvterm does
// not report.
#pragma once

#include <poll.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/cp437.h"
#include "tests/harness/screen.h"

namespace telclock::e2e::detail {

// A libvterm colour as a PC colour 0-15 (the default colours 7 and 0), -1
// for none of the 16.
int PcColour(const VTermColor& c, bool foreground);
// The text without its trailing blanks.
std::string TrimRight(std::string s);
// The cursor-position sequence for a 1-based row and column.
std::string Cup(int row, int column);

// One libvterm terminal with its screen layer, the cursor properties it
// reports, the rows it scrolled into its scrollback, and a flag for "the
// screen changed".
class Vt {
 public:
  // `answer` receives what the terminal sends back (replies to queries).
  Vt(int rows, int columns, int answer_fd = -1)
      : rows_(rows), columns_(columns), answer_fd_(answer_fd) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &Vt::OnOutput, this);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    callbacks_.damage = &Vt::OnDamage;
    callbacks_.moverect = &Vt::OnMoveRect;
    callbacks_.settermprop = &Vt::OnSetTermProp;
    callbacks_.sb_pushline = &Vt::OnPushLine;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 0);
    vterm_screen_reset(screen_, 1);
  }
  ~Vt() { vterm_free(vt_); }
  Vt(const Vt&) = delete;
  Vt& operator=(const Vt&) = delete;

  void Feed(std::string_view bytes) {
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  }

  ScreenCell Cell(int row, int column) const {
    ScreenCell out;
    VTermScreenCell cell;
    if (row < 1 || row > rows_ || column < 1 || column > columns_ ||
        !vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell)) {
      return out;
    }
    out.text.clear();
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      if (cell.chars[i] == static_cast<uint32_t>(-1)) break;  // right half of a wide glyph
      AppendUtf8(out.text, cell.chars[i]);
    }
    // Appended, not assigned: g++ 12 at -O2 warns falsely (-Wrestrict, inside
    // the standard headers) about assigning the short literal.
    if (out.text.empty()) out.text.push_back(' ');
    out.fg = PcColour(cell.fg, true);
    out.bg = PcColour(cell.bg, false);
    out.blink = cell.attrs.blink != 0;
    return out;
  }

  std::string Row(int row) const {
    std::string text;
    for (int c = 1; c <= columns_; ++c) text += Cell(row, c).text;
    return TrimRight(std::move(text));
  }

  CursorState Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    CursorState c = cursor_;
    c.row = pos.row + 1;
    c.col = pos.col + 1;
    return c;
  }

  Screen Capture() const {
    Screen s(rows_, columns_);
    for (int r = 1; r <= rows_; ++r) {
      for (int c = 1; c <= columns_; ++c) s.MutableAt(r, c) = Cell(r, c);
    }
    s.SetCursor(Cursor());
    return s;
  }

  PenState Pen() const {
    PenState pen;
    VTermValue v;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_BOLD, &v)) pen.bold = v.boolean != 0;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_UNDERLINE, &v)) pen.underline = v.number != 0;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_ITALIC, &v)) pen.italic = v.boolean != 0;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_BLINK, &v)) pen.blink = v.boolean != 0;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_REVERSE, &v)) pen.reverse = v.boolean != 0;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &v)) {
      pen.fg = PcColour(v.color, true);
      pen.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&v.color);
    }
    if (vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &v)) {
      pen.bg = PcColour(v.color, false);
      pen.bg_default = VTERM_COLOR_IS_DEFAULT_BG(&v.color);
    }
    return pen;
  }

  // The text of every row scrolled off the top of the whole screen, oldest
  // first, trailing blanks removed.
  const std::vector<std::string>& Scrollback() const { return scrollback_; }

  bool TakeDirty() {
    bool d = dirty_;
    dirty_ = false;
    return d;
  }

 private:
  static int OnDamage(VTermRect, void* user) {
    static_cast<Vt*>(user)->dirty_ = true;
    return 1;
  }
  static int OnMoveRect(VTermRect, VTermRect, void* user) {
    static_cast<Vt*>(user)->dirty_ = true;
    return 1;
  }
  static int OnSetTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Vt*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE: self->cursor_.visible = val->boolean != 0; break;
      case VTERM_PROP_CURSORBLINK: self->cursor_.blink = val->boolean != 0; break;
      case VTERM_PROP_CURSORSHAPE: self->cursor_.shape = val->number; break;
      default: break;
    }
    self->dirty_ = true;
    return 1;
  }
  static int OnPushLine(int columns, const VTermScreenCell* cells, void* user) {
    std::string text;
    for (int c = 0; c < columns; ++c) {
      std::string glyph;
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cells[c].chars[i] != 0; ++i) {
        if (cells[c].chars[i] == static_cast<uint32_t>(-1)) break;
        AppendUtf8(glyph, cells[c].chars[i]);
      }
      text += glyph.empty() ? " " : glyph;
    }
    static_cast<Vt*>(user)->scrollback_.push_back(TrimRight(std::move(text)));
    return 1;
  }
  static void OnOutput(const char* s, size_t len, void* user) {
    auto* self = static_cast<Vt*>(user);
    if (self->answer_fd_ < 0) return;
    // A terminal's answer must never stall the reader: drop it when the
    // program does not read its input.
    pollfd p{self->answer_fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
      ssize_t ignored = write(self->answer_fd_, s, len);
      (void)ignored;
    }
  }

  int rows_;
  int columns_;
  int answer_fd_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermState* state_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  CursorState cursor_;
  std::vector<std::string> scrollback_;
  bool dirty_ = false;
};

// Replays the output into fresh terminals and probes the modes that
// libvterm does not report: auto-wrap and the scrolling region.
TerminalModes ProbeModes(int rows, int columns, const std::string& bytes);

}  // namespace telclock::e2e::detail
