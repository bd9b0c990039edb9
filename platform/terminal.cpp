#include "platform/terminal.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "app/cp437.h"
#include "platform/journal.h"
#include "platform/signals.h"

namespace telclock::platform {

namespace {

// The bytes that put the terminal back, kept ready for a signal handler. Two
// buffers: the handler reads the one `g_ready` names while the other is
// being filled, so it never sees half a sequence.
struct RestoreBuffer {
  char bytes[96];
  size_t size;
};
RestoreBuffer g_restore[2];
volatile std::sig_atomic_t g_ready = -1;  // -1: nothing to restore
volatile std::sig_atomic_t g_restore_fd = -1;
volatile std::sig_atomic_t g_restore_nonblocking = -1;
volatile std::sig_atomic_t g_restore_socket = 0;

void Publish(const OutputFd& out, std::string_view bytes) {
  const int next = g_ready == 0 ? 1 : 0;
  const size_t n = std::min(bytes.size(), sizeof g_restore[next].bytes);
  std::memcpy(g_restore[next].bytes, bytes.data(), n);
  g_restore[next].size = n;
  g_restore_fd = out.fd;
  g_restore_nonblocking = out.nonblocking;
  g_restore_socket = out.socket ? 1 : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_ready = next;
}

void Unpublish() { g_ready = -1; }

// The screen whose modes ApplyScreenModesAgain sends again.
ScreenRenderer* g_screen_in_use = nullptr;

// PC colour number to the ANSI colour order of SGR.
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int ForegroundSgr(int pc) { return pc < 8 ? 30 + kAnsi[pc] : 90 + kAnsi[pc - 8]; }
int BackgroundSgr(int pc) { return 40 + kAnsi[pc & 7]; }

void AppendNumber(std::string& out, int n) { out += std::to_string(n); }

// The SGR sequence that turns `from` (when known) into `to`; without
// `colours`, only the blinking is turned on and off.
void AppendSgr(std::string& out, bool known, const Cell& from, const Cell& to,
               bool colours = true) {
  std::string params;
  auto add = [&params](int n) {
    if (!params.empty()) params += ';';
    params += std::to_string(n);
  };
  if (!known) add(0);
  if (colours && (!known || from.fg != to.fg)) add(ForegroundSgr(to.fg));
  if (colours && (!known || from.bg != to.bg)) add(BackgroundSgr(to.bg));
  if (known ? from.blink != to.blink : to.blink) add(to.blink ? 5 : 25);
  if (params.empty()) return;
  out += "\x1b[";
  out += params;
  out += 'm';
}

void AppendGlyphs(std::string& out, std::string_view text, bool utf8) {
  for (char c : text) {
    if (utf8) {
      out += Cp437ToUtf8(static_cast<uint8_t>(c));
    } else {
      out += Cp437ToAscii(static_cast<uint8_t>(c));
    }
  }
}

// True when the character set of the user's locale (LC_ALL, LC_CTYPE, LANG)
// is UTF-8. The program's own locale is left as it was (the "C" locale of
// every program's start), so that nothing else changes with it.
bool LocaleIsUtf8() {
  const char* current = setlocale(LC_CTYPE, nullptr);
  const std::string before = current != nullptr ? current : "C";
  if (setlocale(LC_CTYPE, "") == nullptr) return false;
  const char* codeset = nl_langinfo(CODESET);
  const bool utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  setlocale(LC_CTYPE, before.c_str());
  return utf8;
}

}  // namespace

void EmergencyRestoreTerminal() {
  const int ready = g_ready;
  if (ready < 0) return;
  const int saved_errno = errno;
  OutputFd out;
  out.fd = g_restore_fd;
  out.nonblocking = g_restore_nonblocking;
  out.socket = g_restore_socket != 0;
  WriteOut(out, g_restore[ready].bytes, g_restore[ready].size, true);
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// Screen mode.

ScreenRenderer::ScreenRenderer(int fd, int rows, int columns, bool colours, bool utf8)
    : fd_(OpenOutput(fd)),
      rows_(rows),
      columns_(columns),
      colours_(colours),
      utf8_(utf8),
      continued_(ContinueCount()) {
  out_.reserve(4096);
  g_screen_in_use = this;
}

ScreenRenderer::~ScreenRenderer() {
  Restore();
  CloseOutput(fd_);
  if (g_screen_in_use == this) g_screen_in_use = nullptr;
}

void ScreenRenderer::Begin() {
  if (begun_) return;
  begun_ = true;
  // What the terminal shows goes into its scrollback first, the shell's
  // output and the command line included: from its bottom row, in the whole
  // terminal as the scrolling region, one line end for each of its rows
  // scrolls every row out and leaves them blank in the default colours.
  out_ += "\x1b[0m\x1b[r\x1b[";
  AppendNumber(out_, rows_);
  out_ += 'H';
  out_.append(static_cast<size_t>(rows_), '\n');
  // Auto-wrap off (a character in the last column must not scroll), the block
  // cursor, and the start window of rows 1 to 24. DECSTBM homes the cursor.
  out_ += "\x1b[?7l\x1b[2 q\x1b[1;24r";
  window_top_ = 1;
  window_bottom_ = 24;
  cursor_row_ = 1;
  cursor_column_ = 1;
  PublishRestore();
}

void ScreenRenderer::MoveCursor(int row, int column) {
  if (row == cursor_row_ && column == cursor_column_) return;
  if (row == cursor_row_ && column == 1) {
    out_ += '\r';
  } else {
    out_ += "\x1b[";
    AppendNumber(out_, row);
    if (column != 1) {
      out_ += ';';
      AppendNumber(out_, column);
    }
    out_ += 'H';
  }
  cursor_row_ = row;
  cursor_column_ = column;
}

void ScreenRenderer::SetLook(const Cell& look) {
  Cell colours = look;
  colours.ch = ' ';
  if (!colours_) colours.fg = colours.bg = 0;  // so that a change of colour alone sends nothing
  if (look_known_ && colours == look_) return;
  AppendSgr(out_, look_known_, look_, colours, colours_);
  look_ = colours;
  look_known_ = true;
}

void ScreenRenderer::Put(int row, int column, std::string_view text, const Cell& look) {
  if (restored_ || text.empty()) return;
  Begin();
  MoveCursor(row, column);
  SetLook(look);
  AppendGlyphs(out_, text, utf8_);
  // With auto-wrap off the cursor stops at the terminal's last column.
  cursor_column_ = std::min(column + static_cast<int>(text.size()), columns_);
  written_[row] = true;
}

void ScreenRenderer::LineEnd() {}

void ScreenRenderer::Scroll(int top, int bottom, const Cell& blank) {
  if (restored_) return;
  Begin();
  // The terminal's scrolling region is the window (ScrollWindow keeps it so):
  // an index on its last row scrolls just those rows, in the current colours.
  if (cursor_row_ != bottom) MoveCursor(bottom, 1);
  SetLook(blank);
  out_ += "\x1b" "D";
  for (int r = top; r < bottom; ++r) written_[r] = written_[r + 1];
  written_[bottom] = false;
}

void ScreenRenderer::Erase(int top, int bottom, const Cell& blank) {
  if (restored_) return;
  Begin();
  SetLook(blank);
  for (int r = top; r <= bottom; ++r) {
    MoveCursor(r, 1);
    out_ += "\x1b[2K";
    written_[r] = false;
  }
}

void ScreenRenderer::ScrollWindow(int top, int bottom) {
  if (restored_) return;
  Begin();
  out_ += "\x1b[";
  AppendNumber(out_, top);
  out_ += ';';
  AppendNumber(out_, bottom);
  out_ += 'r';
  window_top_ = top;
  window_bottom_ = bottom;
  cursor_row_ = 1;  // DECSTBM homes the cursor
  cursor_column_ = 1;
}

// After the process was stopped and continued, whoever had the terminal
// meanwhile (the shell) may have reset its modes: auto-wrap, the cursor's
// shape and visibility, the scrolling region and the attributes are sent
// again, and the cursor's place is taken as unknown.
void ScreenRenderer::ApplyModesAgain() {
  out_ += "\x1b[?7l\x1b[2 q\x1b[";
  AppendNumber(out_, window_top_);
  out_ += ';';
  AppendNumber(out_, window_bottom_);
  out_ += 'r';
  cursor_row_ = 0;
  cursor_column_ = 0;
  look_known_ = false;
  shown_ = !want_shown_;
}

void ScreenRenderer::CursorShown(bool visible) { want_shown_ = visible; }

void ScreenRenderer::Flush(int row, int column) {
  if (restored_) return;
  flushed_row_ = row;
  flushed_column_ = column;
  if (continued_ != ContinueCount()) {
    continued_ = ContinueCount();
    if (begun_) ApplyModesAgain();
  }
  // Until the run draws something or hides the cursor the terminal is left
  // exactly as it was.
  if (!begun_ && want_shown_ == shown_) return;
  Begin();
  if (want_shown_) MoveCursor(row, column);
  if (shown_ != want_shown_) {
    out_ += want_shown_ ? "\x1b[?25h" : "\x1b[?25l";
    shown_ = want_shown_;
  }
  PublishRestore();
  if (!out_.empty() && !failed_) failed_ = !WriteOut(fd_, out_.data(), out_.size());
  out_.clear();
}

void ScreenRenderer::ApplyAgainIfContinued() {
  if (continued_ != ContinueCount()) Flush(flushed_row_, flushed_column_);
}

void ApplyScreenModesAgain() {
  if (g_screen_in_use != nullptr) g_screen_in_use->ApplyAgainIfContinued();
}

std::string ScreenRenderer::RestoreBytes() const {
  int last = 0;
  for (int r = kScreenRows; r >= 1; --r) {
    if (written_[r]) {
      last = r;
      break;
    }
  }
  std::string bytes = "\x1b[0m\x1b[r\x1b[?25h\x1b[0 q";
  if (last < rows_) {
    bytes += "\x1b[";
    bytes += std::to_string(last + 1);
    bytes += 'H';
  } else {
    // The last row written is the terminal's last: scroll the whole terminal
    // up by one so that what comes next stands under it.
    bytes += "\x1b[";
    bytes += std::to_string(rows_);
    bytes += "H\n";
  }
  bytes += "\x1b[?7h";
  return bytes;
}

void ScreenRenderer::PublishRestore() {
  int last = 0;
  for (int r = kScreenRows; r >= 1; --r) {
    if (written_[r]) {
      last = r;
      break;
    }
  }
  if (last == published_row_) return;
  published_row_ = last;
  Publish(fd_, RestoreBytes());
}

void ScreenRenderer::Restore() {
  if (restored_) return;
  restored_ = true;
  Unpublish();
  if (!begun_) return;
  out_ += RestoreBytes();
  // Tried even after a failed write: one that ran out of time after a stop
  // may have left room since, and a gone output just refuses it again.
  WriteOut(fd_, out_.data(), out_.size());
  out_.clear();
}

// ---------------------------------------------------------------------------
// Line mode.

LineRenderer::LineRenderer(int fd, bool colours, bool utf8, bool journal)
    : fd_(OpenOutput(fd)), colours_(colours), utf8_(utf8), journal_(journal) {
  out_.reserve(1024);
}

LineRenderer::~LineRenderer() {
  Restore();
  CloseOutput(fd_);
}

void LineRenderer::Put(int row, int column, std::string_view text, const Cell& look) {
  if (restored_ || text.empty()) return;
  // A write the cursor was moved for (not where the line left off) starts a
  // new output line.
  if (line_open_ && (row != next_row_ || column != next_column_)) {
    out_ += '\n';
    line_open_ = false;
  }
  if (!line_open_) BeginLine();
  if (colours_) {
    Cell colours = look;
    colours.ch = ' ';
    if (!look_known_ || !(colours == look_)) {
      AppendSgr(out_, look_known_, look_, colours);
      look_ = colours;
      look_known_ = true;
    }
  }
  AppendGlyphs(out_, text, utf8_);
  line_open_ = true;
  next_row_ = row;
  next_column_ = column + static_cast<int>(text.size());
}

void LineRenderer::BeginLine() {
  if (journal_) out_ += echo_ ? kJournalDetail : kJournalInfo;
}

void LineRenderer::LineEnd() {
  if (restored_) return;
  if (!line_open_) BeginLine();  // an empty line carries its priority too
  out_ += '\n';
  line_open_ = false;
}

void LineRenderer::Flush(int, int) {
  if (restored_) return;
  PublishRestore();
  if (!out_.empty() && !failed_) failed_ = !WriteOut(fd_, out_.data(), out_.size());
  out_.clear();
}

void LineRenderer::PublishRestore() {
  const int state = (look_known_ ? 2 : 0) | (line_open_ ? 1 : 0);
  if (state == published_) return;
  published_ = state;
  std::string bytes;
  if (look_known_) bytes += "\x1b[0m";
  if (line_open_) bytes += '\n';
  Publish(fd_, bytes);
}

void LineRenderer::Restore() {
  if (restored_) return;
  restored_ = true;
  Unpublish();
  // The last line ends with a newline, and the colours end where the run does.
  if (look_known_) out_ += "\x1b[0m";
  if (line_open_) out_ += '\n';
  if (!out_.empty()) WriteOut(fd_, out_.data(), out_.size());
  out_.clear();
}

std::unique_ptr<TerminalRenderer> MakeRenderer(int fd, std::string* line_mode_reason) {
  const bool utf8 = LocaleIsUtf8();
  if (!::isatty(fd)) return std::make_unique<LineRenderer>(fd, false, utf8, IsJournal(fd));
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || *no_color == '\0';
  const char* term = std::getenv("TERM");
  // A dumb terminal takes no control sequences: the lines as they come, plain.
  if (term != nullptr && std::string_view(term) == "dumb") {
    return std::make_unique<LineRenderer>(fd, false, utf8);
  }
  winsize size{};
  const bool known = ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0;
  if (known && size.ws_row >= kScreenRows && size.ws_col >= kScreenColumns) {
    return std::make_unique<ScreenRenderer>(fd, size.ws_row, size.ws_col, colours, utf8);
  }
  if (line_mode_reason != nullptr) {
    const std::string needs = "the screen needs " + std::to_string(kScreenColumns) + "x" +
                              std::to_string(kScreenRows);
    *line_mode_reason = known ? "the terminal is " + std::to_string(size.ws_col) + "x" +
                                    std::to_string(size.ws_row) + "; " + needs
                              : "the terminal does not tell its size; " + needs;
  }
  return std::make_unique<LineRenderer>(fd, colours, utf8);
}

}  // namespace telclock::platform
