#include "app/console.h"

#include <algorithm>

namespace telclock {

namespace {
constexpr char kCarriageReturn = 13;

bool IsShown(char c) { return static_cast<unsigned char>(c) >= 32; }

// The characters of `text` up to the first carriage return that are shown.
int ShownLengthOfFirstLine(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (c == kCarriageReturn) break;
    if (IsShown(c)) ++n;
  }
  return n;
}
}  // namespace

Console::Console(ConsoleSink* sink) : sink_(sink) {}

void Console::SetColor(int foreground) {
  foreground_ = foreground & 31;
  Flush();
}

void Console::SetColor(int foreground, int background, int border) {
  foreground_ = foreground & 31;
  background_ = background & 7;
  border_ = border & 15;
  Flush();
}

Cell Console::Look() const {
  Cell look;
  look.fg = static_cast<uint8_t>(foreground_ & 15);
  look.blink = foreground_ >= 16;
  look.bg = static_cast<uint8_t>(background_);
  return look;
}

void Console::Clear() {
  const Cell blank = Look();
  for (int r = window_top_; r <= window_bottom_; ++r) cells_[r - 1].fill(blank);
  row_ = window_top_;
  column_ = 1;
  row_full_ = false;
  if (sink_) sink_->Erase(window_top_, window_bottom_, blank);
  Flush();
}

void Console::MoveTo(int row, int column) {
  row_ = std::clamp(row, 1, kScreenRows);
  column_ = std::clamp(column, 1, kScreenColumns);
  row_full_ = false;
  Flush();
}

void Console::SetCursor(bool visible) {
  cursor_visible_ = visible;
  if (sink_) sink_->CursorShown(visible);
  Flush();
}

void Console::SetEcho(bool on) {
  if (sink_) sink_->Echo(on);
  Flush();
}

void Console::SetScrollWindow(int top, int bottom) {
  window_top_ = std::clamp(top, 1, kScreenRows);
  window_bottom_ = std::clamp(bottom, window_top_, kScreenRows);
  row_ = window_top_;
  column_ = 1;
  row_full_ = false;
  if (sink_) sink_->ScrollWindow(window_top_, window_bottom_);
  Flush();
}

void Console::Write(std::string_view text) { Emit(text, false); }

void Console::WriteLine(std::string_view text) { Emit(text, true); }

void Console::WriteNumber(int16_t value) {
  // Sign, digits without leading zeros, one trailing blank.
  std::string text = value < 0 ? "-" : " ";
  text += std::to_string(value < 0 ? -static_cast<int>(value) : static_cast<int>(value));
  text += ' ';
  Emit(text, false);
}

void Console::Emit(std::string_view text, bool line_end) {
  // A text that does not fit the rest of the row starts on the next one,
  // unless the cursor is at column 1 already (then it continues row by row).
  const int length = ShownLengthOfFirstLine(text);
  const int rest = row_full_ ? 0 : kScreenColumns - column_ + 1;
  if (length > rest && (column_ != 1 || row_full_)) LineEnd();

  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(kCarriageReturn, start);
    if (end == std::string_view::npos) end = text.size();
    std::string run;
    for (char c : text.substr(start, end - start)) {
      if (IsShown(c)) run += c;
    }
    PutRun(run);
    if (end == text.size()) break;
    LineEnd();
    start = end + 1;
  }
  if (line_end) LineEnd();
  Flush();
}

void Console::PutRun(std::string_view run) {
  const Cell look = Look();
  while (!run.empty()) {
    if (row_full_) LineEnd();
    const size_t n = std::min<size_t>(run.size(), kScreenColumns - column_ + 1);
    auto& cells = cells_[row_ - 1];
    for (size_t i = 0; i < n; ++i) {
      Cell& cell = cells[column_ - 1 + i];
      cell = look;
      cell.ch = static_cast<uint8_t>(run[i]);
    }
    if (sink_) sink_->Put(row_, column_, run.substr(0, n), look);
    column_ += static_cast<int>(n);
    if (column_ > kScreenColumns) {
      column_ = kScreenColumns;
      row_full_ = true;
    }
    run.remove_prefix(n);
  }
}

void Console::LineEnd() {
  // A line end after a write that filled column 80 moves down exactly one row,
  // like any other line end: the full row left the cursor where it was.
  row_full_ = false;
  column_ = 1;
  if (sink_) sink_->LineEnd();
  if (row_ == window_bottom_) {
    const Cell blank = Look();
    for (int r = window_top_; r < window_bottom_; ++r) cells_[r - 1] = cells_[r];
    cells_[window_bottom_ - 1].fill(blank);
    if (sink_) sink_->Scroll(window_top_, window_bottom_, blank);
  } else if (row_ < kScreenRows) {
    // Above or below the window the cursor simply moves down; on row 25
    // outside the window it stays, since rows outside the window never move.
    ++row_;
  }
}

void Console::Flush() {
  if (sink_) sink_->Flush(row_, column_);
}

const Cell& Console::At(int row, int column) const {
  return cells_[std::clamp(row, 1, kScreenRows) - 1][std::clamp(column, 1, kScreenColumns) - 1];
}

std::string Console::RowText(int row) const {
  std::string text;
  for (const Cell& cell : cells_[std::clamp(row, 1, kScreenRows) - 1]) {
    text += static_cast<char>(cell.ch);
  }
  return text;
}

int Console::Row() const { return row_; }
int Console::Column() const { return column_; }
bool Console::RowFull() const { return row_full_; }
bool Console::CursorVisible() const { return cursor_visible_; }
int Console::WindowTop() const { return window_top_; }
int Console::WindowBottom() const { return window_bottom_; }
int Console::Foreground() const { return foreground_; }
int Console::Background() const { return background_; }
int Console::Border() const { return border_; }

}  // namespace telclock
