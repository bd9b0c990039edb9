/*
 * Runs the build's programs as child processes for end-to-end tests and records what they do from
 * the outside. Spawn starts the children, and ReapChild stores an ended child's status, after
 * which its pid is left alone. TerminalRun puts a program on a pseudo-terminal whose output a
 * reader thread feeds into a libvterm emulator, while PipeRun collects plain output and errors
 * through a similar thread. In both, the thread and the test share data under one mutex, and a
 * condition variable announces changes. ModemSimRun, SilentLine and VirtualClockFile supply the
 * surroundings of a test, such as a simulated modem, a device that never answers and a clock
 * offset file.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace telclock::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The reader threads poll this long per pass, so it bounds how late an idle reader notices its
// stop flag. The waiting loops use it as their pause as well.
constexpr Duration kPollStep(10);

// ---------------------------------------------------------------------------
// Processes.

bool WriteAll(int fd, std::string_view bytes) {
  // A write may take just part of the bytes, so the view shrinks by what was taken until nothing
  // is left. An empty view succeeds without any call.
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full buffer on a non-blocking descriptor is no failure: wait up to 100 ms for room, then
      // try the same bytes again.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The base environment of every run plus the test's variables.
std::vector<std::string> BuildEnvironment(const Environment& extra) {
  // The list starts empty, so a program sees these variables and the test's own, not whatever else
  // the test run's environment holds.
  Environment all;
  all.emplace_back("TERM", "xterm-256color");
  const char* path = getenv("PATH");
  all.emplace_back("PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  // The sanitizers' settings belong to the test run, not to the programs.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) all.emplace_back(name, value);
  }
  for (const auto& [name, value] : extra) {
    // Dropping an earlier entry first keeps each name unique and lets the later value win. An
    // extra TERM=dumb, for example, replaces the xterm-256color above instead of standing beside
    // it.
    std::erase_if(all, [&](const auto& entry) { return entry.first == name; });
    all.emplace_back(name, value);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : all) env.push_back(name + "=" + value);
  return env;
}

// Takes CAP_SYS_NICE from the calling process and from what it executes (a
// root's too: out of the bounding set). System calls only, for between fork
// and exec; without the capability there is nothing to take.
void DropSysNice() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  // Ambient capabilities survive the exec of an ordinary program, so this set is lowered too.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface splits the capability sets over two 32-bit words, hence the array
  // of two.
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return;
  // CAP_SYS_NICE is 23, so 23 / 32 picks word 0 and 23 % 32 picks bit 23 within it.
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  // The bit has to leave the effective set together with the permitted one, as the kernel refuses
  // a capset whose effective set exceeds the permitted.
  data[CAP_SYS_NICE / 32].effective &= ~bit;
  data[CAP_SYS_NICE / 32].permitted &= ~bit;
  data[CAP_SYS_NICE / 32].inheritable &= ~bit;
  syscall(SYS_capset, &header, data);
}

// Starts `program` in a session of its own with the given standard streams
// (and `ctty` as its controlling terminal when it is not -1), without
// CAP_SYS_NICE unless `raised_priority`. Returns the pid, or -1 with `error`
// set.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int in, int out, int err, int ctty,
            std::string* error, bool raised_priority = false) {
  // Everything the child uses is made before fork: between fork and exec it
  // may only make async-signal-safe calls (other threads of the test run).
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // The pointers are taken once argv_strings is complete. A later push_back could move the strings
  // and leave these pointers dangling.
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy, since execve wants pointers to mutable characters and `env` is const.
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // This pipe tells the parent how exec went. Both ends close on exec, so a successful start shows
  // as end of file, while a failed one sends its errno through the pipe first.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    int failure = 0;
    // The child becomes leader of a new session and process group. TIOCSCTTY below needs a session
    // leader, and kill(-pid) elsewhere relies on the group having the child's pid as its number.
    setsid();
    if (ctty >= 0 && ioctl(ctty, TIOCSCTTY, 0) != 0) failure = errno;
    // Move the sources out of the way of 0-2 first, in case one of them is
    // itself 0, 1 or 2.
    int high[3] = {fcntl(in, F_DUPFD, 10), fcntl(out, F_DUPFD, 10), fcntl(err, F_DUPFD, 10)};
    // dup2 clears close-on-exec on the new descriptor, so 0-2 stay open across exec. The first
    // failure ends the loop and is reported in place of running the program.
    for (int i = 0; i < 3 && failure == 0; ++i) {
      if (high[i] < 0 || dup2(high[i], i) < 0) failure = errno;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets handlers but keeps ignored signals ignored, so a SIGINT ignored by the test run
    // would stay ignored in the program. The calls for SIGKILL and SIGSTOP fail without effect.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited through exec as well, so blocked signals must be unblocked
    // here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Closes everything from 3 up except the report pipe's write end, which is still needed if
    // exec fails. With that end at 6, the two calls close 3 to 5 and 7 upwards; at 3 the first
    // range would be empty and is skipped.
    if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    if (!raised_priority) DropSysNice();
    if (failure == 0) {
      execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    // _exit skips the exit handlers and the flushing of stdio buffers, both of which the child has
    // inherited as copies of the test run's.
    _exit(127);
  }
  // The parent's own write end must go before the read, or the read would never see end of file
  // after a successful exec.
  close(report[1]);
  int failure = 0;
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int is the errno of a failed start, whereas a read of 0 bytes means that exec went
  // through. The failed child is collected here because the caller gets no pid to do it with.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    *error = "cannot run " + program + ": " + strerror(failure);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Collects the child's status if it has ended. True once it has.
bool ReapChild(pid_t pid, std::optional<int>& status, int* term_signal, bool block) {
  // Once a status is stored, waitpid must not be called again for this pid, which the system may
  // already have given to another process.
  if (status.has_value()) return true;
  if (pid <= 0) {
    // A child that never started counts as ended with -1. Passing 0 or -1 on to waitpid would
    // collect some other child of the test run.
    status = -1;
    return true;
  }
  int raw = 0;
  pid_t got;
  do {
    got = waitpid(pid, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // Without `block`, waitpid gives 0 while the child still runs, and the status stays empty.
  if (got != pid) return false;
  if (WIFEXITED(raw)) {
    status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    // Follows the shell's convention for death by signal: SIGKILL, number 9, becomes 137.
    status = 128 + WTERMSIG(raw);
    if (term_signal != nullptr) *term_signal = WTERMSIG(raw);
  } else {
    status = -1;
  }
  return true;
}

// Waits for the child's end; at the timeout kills its whole session and
// fails the test. Returns the status, or -1 after a timeout.
// `context` adds to the failure message (what the screen showed, say).
int WaitChild(const std::string& name, pid_t pid, std::optional<int>& status, int* term_signal,
              bool& timed_out, Duration timeout,
              const std::function<std::string()>& context = {}) {
  auto deadline = Clock::now() + timeout;
  // The child is looked at before the clock, so one that has already ended gives its status even
  // with a timeout of zero.
  while (!ReapChild(pid, status, term_signal, false)) {
    if (Clock::now() >= deadline) {
      // The negative pid addresses the process group that the child leads since its setsid, which
      // takes along helpers it started in that group.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // Blocking is fine after SIGKILL, and it leaves no zombie behind.
      ReapChild(pid, status, term_signal, true);
      timed_out = true;
      // `context` is called here and not up front, so a screen dump is made just for a failure and
      // shows the state at the timeout.
      ADD_FAILURE() << name << " did not end within " << timeout.count() << " ms; killed"
                    << (context ? "\n" + context() : std::string());
      break;
    }
    std::this_thread::sleep_for(Duration(5));
  }
  // After a timeout the stored status may be 137 from the kill above, so the flag decides and the
  // caller sees -1.
  return timed_out ? -1 : *status;
}

// Does nothing for a child that never started or was already collected, so destructors can call it
// unconditionally. It reports no test failure.
void KillAndReap(pid_t pid, std::optional<int>& status) {
  if (pid <= 0 || status.has_value()) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  ReapChild(pid, status, nullptr, true);
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// libvterm.

constexpr std::array<int, 8> kAnsiToPc = {0, 4, 2, 6, 1, 5, 3, 7};

// Turns a libvterm colour into a PC text colour of 0 to 15. ANSI numbers have red in bit 0 and
// blue in bit 2, the PC the other way round: index 9, bright red, gives kAnsiToPc[1] = 4 plus the
// bright bit 8, so 12. Defaults count as 7 on 0; palette entries from 16 up and RGB colours give
// -1.
int PcColour(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
    return foreground ? 7 : 0;
  }
  if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) {
    return kAnsiToPc[c.indexed.idx & 7] + (c.indexed.idx & 8);
  }
  return -1;
}

// Encodes one code point in one to four bytes, six bits to each continuation byte. U+2588 takes
// the three-byte branch: 0xE0 | 2, 0x80 | 0x16 and 0x80 | 0x08, so E2 96 88.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strips spaces at the end, so an unused row compares equal to an empty string and a search for
// text with trailing blanks cannot match at a row's end.
std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Cursor position sequence; row and column count from 1, as in the rest of the harness.
std::string Cup(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// One libvterm terminal with its screen layer, the cursor properties it
// reports, and a flag for "the screen changed".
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
    // libvterm keeps this pointer instead of a copy, which is why the table is a member. It is set
    // before the reset below so that the initial cursor properties announced by the reset reach
    // OnSetTermProp.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    // With the alternate screen off, a program that asks for it keeps drawing on the one screen
    // that Cell reads.
    vterm_screen_enable_altscreen(screen_, 0);
    vterm_screen_reset(screen_, 1);
  }
  // Frees the screen and state layers too; they belong to the VTerm.
  ~Vt() { vterm_free(vt_); }
  // libvterm holds `this` as the callbacks' user pointer, so a copy would get no callbacks and
  // would free the terminal a second time.
  Vt(const Vt&) = delete;
  Vt& operator=(const Vt&) = delete;

  // The callbacks run inside this call, so dirty_ and cursor_ are up to date when it returns.
  void Feed(std::string_view bytes) {
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  }

  // Positions count from 1 and are shifted to libvterm's 0-based ones. A position outside the
  // screen gives a default cell, not an error.
  ScreenCell Cell(int row, int column) const {
    ScreenCell out;
    VTermScreenCell cell;
    if (row < 1 || row > rows_ || column < 1 || column > columns_ ||
        !vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell)) {
      return out;
    }
    out.text.clear();
    // A cell holds a base character and any combining ones, ended by 0 unless the array is full.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      if (cell.chars[i] == static_cast<uint32_t>(-1)) break;  // right half of a wide glyph
      AppendUtf8(out.text, cell.chars[i]);
    }
    // A cell never written to and the right half of a wide glyph both come out as a blank. A glyph
    // two columns wide thus reads as the glyph followed by a space.
    if (out.text.empty()) out.text = " ";
    out.fg = PcColour(cell.fg, true);
    out.bg = PcColour(cell.bg, false);
    out.blink = cell.attrs.blink != 0;
    return out;
  }

  // The result is UTF-8, so byte offsets in it match screen columns only while the row is plain
  // ASCII.
  std::string Row(int row) const {
    std::string text;
    for (int c = 1; c <= columns_; ++c) text += Cell(row, c).text;
    return TrimRight(std::move(text));
  }

  // The position is asked from libvterm at the time of the call; visibility, blinking and shape
  // come from what OnSetTermProp last recorded.
  CursorState Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    CursorState c = cursor_;
    c.row = pos.row + 1;
    c.col = pos.col + 1;
    return c;
  }

  // Copies every cell and the cursor, so the result stays as it is while the terminal goes on.
  Screen Capture() const {
    Screen s(rows_, columns_);
    for (int r = 1; r <= rows_; ++r) {
      for (int c = 1; c <= columns_; ++c) s.MutableAt(r, c) = Cell(r, c);
    }
    s.SetCursor(Cursor());
    return s;
  }

  // Reads the attributes that the next printed character would get, not those of a cell on the
  // screen. One that libvterm does not report keeps PenState's initial value.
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
      // Kept apart from `fg` because the default colour and an explicit colour 7 both map to 7.
      pen.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&v.color);
    }
    if (vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &v)) {
      pen.bg = PcColour(v.color, false);
      pen.bg_default = VTERM_COLOR_IS_DEFAULT_BG(&v.color);
    }
    return pen;
  }

  // Reads and clears the flag, so each call covers the changes since the one before.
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
  // Scrolling can arrive as a move of cells. The 1 tells libvterm that the move is dealt with, so
  // it need not report the area as damage, and dirty_ has to be set here as well.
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
  static void OnOutput(const char* s, size_t len, void* user) {
    auto* self = static_cast<Vt*>(user);
    // A terminal without an answer descriptor swallows replies. ProbeModes depends on this: the
    // queries in the replayed output must not be answered to the program a second time.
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
  // Holds visibility, blinking and shape; Cursor() fills in the position on its copy.
  CursorState cursor_;
  bool dirty_ = false;
};

// Replays the output into fresh terminals and probes the modes that
// libvterm does not report: auto-wrap and the scrolling region.
TerminalModes ProbeModes(int rows, int columns, const std::string& bytes) {
  TerminalModes modes;
  {
    // The probes write on the screen, so they use terminals of their own and leave the run's
    // emulator untouched.
    Vt vt(rows, columns);
    vt.Feed(bytes);
    // The A fills the last column of row 1. With auto-wrap the B goes on to the start of row 2;
    // without it the B overwrites the A.
    vt.Feed(Cup(1, columns) + "AB");
    modes.autowrap = vt.Cell(2, 1).text == "B";
  }
  auto label = [](int r) { return "<" + std::to_string(r) + ">"; };
  // Every row is erased and gets its own number as text, so that after a line feed each row tells
  // where it came from.
  std::string labels;
  for (int r = 1; r <= rows; ++r) labels += Cup(r, 1) + "\x1b[2K" + label(r);
  // A line feed scrolls only on the region's last row; the rows that moved
  // give its top.
  for (int p = rows; p >= 1; --p) {
    Vt vt(rows, columns);
    vt.Feed(bytes);
    vt.Feed(labels + Cup(p, 1) + "\n");
    // An unchanged label means that the line feed on row p did not scroll, so p is not the
    // region's last row and the next one up is tried.
    if (vt.Row(p) == label(p)) continue;
    // With a region of rows 3 to 20 on 24 rows, p comes down to 20 before anything scrolls. Rows 1
    // and 2 keep their labels while row 3 shows <4>, so the search stops at 3.
    int top = 1;
    while (top < p && vt.Row(top) == label(top)) ++top;
    modes.scroll_top = top;
    modes.scroll_bottom = p;
    break;
  }
  return modes;
}

// Lists the differences in the flag words and control characters; an empty result means that none
// were found there, which TerminalRestored takes as unchanged.
std::string DescribeTermiosChange(const termios& a, const termios& b) {
  std::ostringstream out;
  auto flags = [&](const char* name, tcflag_t x, tcflag_t y) {
    // std::oct stays in force on a stream, so std::dec must follow or the control character
    // numbers below would come out in octal.
    if (x != y) out << name << " " << std::oct << x << " -> " << y << std::dec << "; ";
  };
  flags("c_iflag", a.c_iflag, b.c_iflag);
  flags("c_oflag", a.c_oflag, b.c_oflag);
  flags("c_cflag", a.c_cflag, b.c_cflag);
  flags("c_lflag", a.c_lflag, b.c_lflag);
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) {
      // cc_t is a character type; without the int() the values would print as raw characters.
      out << "c_cc[" << i << "] " << int(a.c_cc[i]) << " -> " << int(b.c_cc[i]) << "; ";
    }
  }
  return out.str();
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ProgramPath(std::string_view name) {
  if (name == "telclock") return TELCLOCK_E2E_TELCLOCK;
  if (name == "telclkfd") return TELCLOCK_E2E_TELCLKFD;
  if (name == "modemsim") return TELCLOCK_E2E_MODEMSIM;
  // The test is marked failed but goes on. The bare name is returned, so a caller still has
  // something to hand to Spawn.
  ADD_FAILURE() << "no program called " << name << " in this build";
  return std::string(name);
}

// Points all the port variables, TELCLOCK_COM1 and 2 and TELCLKFD_PORT0 to 7, at one device, so
// whichever port a program picks leads to it.
Environment PortsTo(const std::string& device) {
  Environment env = {{"TELCLOCK_COM1", device}, {"TELCLOCK_COM2", device}};
  for (int n = 0; n < 8; ++n) env.emplace_back("TELCLKFD_PORT" + std::to_string(n), device);
  return env;
}

// ---------------------------------------------------------------------------
// Screen.

Screen::Screen(int rows, int columns)
    : rows_(rows), columns_(columns), cells_(static_cast<size_t>(rows * columns)) {}

std::string Screen::Row(int row) const {
  std::string text;
  for (int c = 1; c <= columns_; ++c) text += At(row, c).text;
  return TrimRight(std::move(text));
}

// Out of range gives a shared blank cell, so the returned reference is valid in either case.
const ScreenCell& Screen::At(int row, int column) const {
  static const ScreenCell kBlank;
  if (row < 1 || row > rows_ || column < 1 || column > columns_) return kBlank;
  // Rows lie one after another: with 80 columns, row 2 column 1 is cell (2 - 1) * 80 + 0 = 80.
  return cells_[static_cast<size_t>((row - 1) * columns_ + (column - 1))];
}

// Unlike At, this checks no range, so the caller must keep row and column within the screen.
ScreenCell& Screen::MutableAt(int row, int column) {
  return cells_[static_cast<size_t>((row - 1) * columns_ + (column - 1))];
}

// Searches row by row, so text that continues from one row on the next is not found.
bool Screen::Contains(std::string_view text) const {
  for (int r = 1; r <= rows_; ++r) {
    if (Row(r).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Screen::Dump() const {
  std::ostringstream out;
  for (int r = 1; r <= rows_; ++r) {
    out << (r < 10 ? " " : "") << r << "|" << Row(r) << "\n";
  }
  out << "cursor at " << cursor_.row << "," << cursor_.col
      << (cursor_.visible ? " shown" : " hidden") << "\n";
  return out.str();
}

// Asks for the default colours themselves: a pen set explicitly to 7 on 0 looks the same but does
// not count as reset.
bool PenState::IsReset() const {
  return fg_default && bg_default && !bold && !underline && !italic && !blink && !reverse;
}

// ---------------------------------------------------------------------------
// TerminalRun.

class TerminalRun::Terminal {
 public:
  Terminal(int row_count, int columns, int answer_fd)
      : rows(row_count), vt(row_count, columns, answer_fd) {}

  // Feeds program output. While a snapshot is pending, byte by byte, so
  // that the captured screen is the one of the exact moment.
  void Take(std::string_view bytes) {
    // The unprocessed output is kept as well, because Modes replays it from the start.
    raw.append(bytes);
    if (pending == 0) {
      vt.Feed(bytes);
      return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      vt.Feed(bytes.substr(i, 1));
      // The rows are searched just when the byte changed something, which keeps the byte-by-byte
      // path affordable.
      if (vt.TakeDirty()) CheckTriggers();
      if (pending == 0) {
        // The last open snapshot has just been taken, so the remaining bytes can go in at once.
        vt.Feed(bytes.substr(i + 1));
        return;
      }
    }
  }

  void CheckTriggers() {
    for (size_t i = 0; i < triggers.size(); ++i) {
      // A snapshot is never replaced: it shows the first moment at which its text was on the
      // screen, even if the text appears again later.
      if (snapshots[i].has_value()) continue;
      const ScreenTrigger& t = triggers[i];
      if (Holds(t.row, t.text)) {
        snapshots[i] = vt.Capture();
        --pending;
      }
    }
  }

  // True when the row (0: any row) holds the text.
  bool Holds(int row, std::string_view text) const {
    if (row > 0) return vt.Row(row).find(text) != std::string::npos;
    for (int r = 1; r <= rows; ++r) {
      if (vt.Row(r).find(text) != std::string::npos) return true;
    }
    return false;
  }

  int rows;
  Vt vt;
  std::vector<ScreenTrigger> triggers;
  // Runs parallel to `triggers`: entry i is empty until trigger i has fired.
  std::vector<std::optional<Screen>> snapshots;
  // The number of snapshots still empty; Take picks its slow or fast path by it.
  size_t pending = 0;
  std::string raw;
  // Counts the reader's passes that took in no output. Drain uses it to tell that the terminal has
  // gone quiet.
  uint64_t idle_passes = 0;
  bool stop = false;
  // Guards the members of this class once the reader thread runs; the constructor of TerminalRun
  // fills them before that, without it.
  std::mutex mutex;
  std::condition_variable changed;
};

// The order matters: terminal, window size and emulator are ready before the child starts, and the
// reader starts last. A failure on the way sets status_ to -1, which makes Wait return at once.
TerminalRun::TerminalRun(const std::string& program, const std::vector<std::string>& args,
                         TerminalOptions options)
    : program_(program), rows_(options.rows), columns_(options.columns),
      preshown_(options.preshown) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  // The slave side stays open here for the whole run. It lets TermiosNow read the settings after
  // the program has ended, and while it is open the master does not report a hang-up.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0 ||
      (slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    ADD_FAILURE() << "cannot make a pseudo-terminal: " << strerror(errno);
    status_ = -1;
    return;
  }
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  // Set before the child exists, so that the program finds the right size at its first query.
  ioctl(master_, TIOCSWINSZ, &size);
  tcgetattr(slave_, &termios_before_);

  terminal_ = std::make_unique<Terminal>(rows_, columns_, master_);
  // Goes straight to the emulator and not through Take, so it is absent from `raw`; Modes puts it
  // in front again when replaying.
  terminal_->vt.Feed(preshown_);
  cursor_before_ = terminal_->vt.Cursor();
  terminal_->triggers = options.snapshots;
  terminal_->snapshots.assign(options.snapshots.size(), std::nullopt);
  terminal_->pending = options.snapshots.size();
  // The preshown text may already satisfy a trigger. No lock is needed, as the reader does not run
  // yet.
  terminal_->CheckTriggers();

  int errors = slave_;
  if (!options.errors_on_terminal) {
    // A writable array, because mkostemp puts the final name in place of the X's.
    char path[] = "/tmp/telclock-e2e-stderr-XXXXXX";
    errors = mkostemp(path, O_CLOEXEC);
    if (errors < 0) {
      ADD_FAILURE() << "cannot make a file for standard error: " << strerror(errno);
      status_ = -1;
      return;
    }
    errors_path_ = path;
  }
  std::string error;
  pid_ = Spawn(program, args, BuildEnvironment(options.env), slave_, slave_, errors, slave_,
               &error, options.raised_priority);
  // The child has its own copy by now. slave_ is spared because later calls still use it.
  if (errors != slave_) close(errors);
  if (pid_ < 0) {
    ADD_FAILURE() << error;
    status_ = -1;
  }
  // Also started after a failed Spawn, so that Drain still sees idle passes and does not sit out
  // its full limit.
  reader_ = std::make_unique<std::thread>([this] { ReaderLoop(); });
}

// The child goes first, then the reader is stopped and joined, and only then are the descriptors
// closed, because the reader polls master_ until it returns.
TerminalRun::~TerminalRun() {
  KillAndReap(pid_, status_);
  if (reader_) {
    {
      std::lock_guard lock(terminal_->mutex);
      terminal_->stop = true;
    }
    reader_->join();
  }
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  if (!errors_path_.empty()) unlink(errors_path_.c_str());
}

void TerminalRun::ReaderLoop() {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard lock(terminal_->mutex);
      if (terminal_->stop) return;
    }
    // Polling and reading happen without the lock, so a test can look at the screen while the
    // reader waits for output.
    pollfd p{master_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(kPollStep.count()));
    if (n > 0 && (p.revents & POLLIN)) {
      ssize_t got = read(master_, buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard lock(terminal_->mutex);
        terminal_->Take(std::string_view(buffer, static_cast<size_t>(got)));
        terminal_->changed.notify_all();
        // More output may be waiting, so this pass does not count as idle.
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A hang-up makes poll return at once each time; the sleep keeps the loop from spinning.
    if (n > 0 && !(p.revents & POLLIN)) std::this_thread::sleep_for(kPollStep);
    std::lock_guard lock(terminal_->mutex);
    ++terminal_->idle_passes;
    terminal_->changed.notify_all();
  }
}

// Returns once the reader has found nothing more to read twice in a row.
void TerminalRun::Drain() {
  if (!terminal_) return;
  std::unique_lock lock(terminal_->mutex);
  // Two passes, because the one under way may have polled just before the last bytes arrived. The
  // second starts after this call and would find them.
  uint64_t target = terminal_->idle_passes + 2;
  // The limit is for output that never pauses: after 5 seconds the caller goes on with what is
  // there.
  terminal_->changed.wait_for(lock, Duration(5000),
                              [&] { return terminal_->idle_passes >= target; });
}

bool TerminalRun::Reap(bool block) { return ReapChild(pid_, status_, &term_signal_, block); }

// Bytes written to the master arrive as typed input and pass through the terminal's line settings,
// so with signal keys enabled a byte 3 acts as Ctrl-C.
void TerminalRun::SendKeys(std::string_view bytes) {
  if (master_ >= 0 && !WriteAll(master_, bytes)) {
    ADD_FAILURE() << "cannot type on the terminal: " << strerror(errno);
  }
}

// Reaches the program alone, not its process group, and skips a child already collected, whose pid
// may belong to another process by now.
void TerminalRun::Signal(int signal) {
  if (pid_ > 0 && !status_.has_value()) kill(pid_, signal);
}

int TerminalRun::Wait(Duration timeout) {
  if (!status_.has_value()) {
    // The context function takes the terminal's mutex through CurrentScreen, so this must be
    // called without holding it.
    WaitChild(program_, pid_, status_, &term_signal_, timed_out_, timeout,
              [this] { return "screen at the timeout:\n" + CurrentScreen().Dump(); });
  }
  // The child's last output may still be on its way when its status arrives; after this the screen
  // and RawOutput include it.
  Drain();
  return timed_out_ ? -1 : *status_;
}

bool TerminalRun::WaitFor(int row, std::string_view text, Duration timeout) {
  if (!terminal_) return false;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock lock(terminal_->mutex);
      // The text is looked for before the deadline is checked, so a timeout of zero still tests
      // the present screen once.
      if (terminal_->Holds(row, text)) return true;
      if (Clock::now() >= deadline) return false;
      // Waits in short slices and not until the deadline, so that a program ending without further
      // output is noticed below.
      terminal_->changed.wait_for(lock, kPollStep);
    }
    // Outside the locked block, since Drain takes the same mutex. An ended program can print
    // nothing more, so after draining, one last look decides without using up the timeout.
    if (Reap(false)) {
      Drain();
      std::lock_guard lock(terminal_->mutex);
      return terminal_->Holds(row, text);
    }
  }
}

bool TerminalRun::WaitForScreenText(std::string_view text, Duration timeout) {
  // Row 0 stands for any row in Holds.
  return WaitFor(0, text, timeout);
}

bool TerminalRun::WaitForRowText(int row, std::string_view text, Duration timeout) {
  return WaitFor(row, text, timeout);
}

std::string TerminalRun::Row(int row) const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->vt.Row(row);
}

ScreenCell TerminalRun::At(int row, int column) const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->vt.Cell(row, column);
}

CursorState TerminalRun::Cursor() const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->vt.Cursor();
}

Screen TerminalRun::CurrentScreen() const {
  if (!terminal_) return Screen(rows_, columns_);
  std::lock_guard lock(terminal_->mutex);
  return terminal_->vt.Capture();
}

// Empty both for a trigger that has not fired and for an index without a trigger.
std::optional<Screen> TerminalRun::Snapshot(size_t index) const {
  if (!terminal_) return std::nullopt;
  std::lock_guard lock(terminal_->mutex);
  if (index >= terminal_->snapshots.size()) return std::nullopt;
  return terminal_->snapshots[index];
}

// Reads the file anew at each call, so it also works while the program runs. It is empty when
// errors go to the terminal, where they are part of the screen.
std::string TerminalRun::Errors() const {
  return errors_path_.empty() ? std::string() : ReadFile(errors_path_);
}

std::string TerminalRun::RawOutput() const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->raw;
}

PenState TerminalRun::Pen() const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->vt.Pen();
}

// Replays everything shown so far, once for auto-wrap and then once for each row tried, so the
// cost grows with the output and with the distance of the region's end from the last row.
TerminalModes TerminalRun::Modes() const {
  return ProbeModes(rows_, columns_, preshown_ + RawOutput());
}

// Without a slave the result is all zeros.
termios TerminalRun::TermiosNow() const {
  termios now{};
  if (slave_ >= 0) tcgetattr(slave_, &now);
  return now;
}

::testing::AssertionResult TerminalRestored(const TerminalRun& run) {
  // Problems are gathered and reported together, so one failure message names all that the program
  // left changed.
  std::ostringstream problems;
  TerminalModes modes = run.Modes();
  if (modes.scroll_top != 1 || modes.scroll_bottom != run.Rows()) {
    problems << "scrolling region is rows " << modes.scroll_top << " to " << modes.scroll_bottom
             << ", not the whole terminal; ";
  }
  if (!modes.autowrap) problems << "auto-wrap is off; ";
  PenState pen = run.Pen();
  if (!pen.IsReset()) {
    problems << "attributes not reset (fg " << pen.fg << (pen.fg_default ? " default" : "")
             << ", bg " << pen.bg << (pen.bg_default ? " default" : "")
             << (pen.bold ? ", bold" : "") << (pen.underline ? ", underline" : "")
             << (pen.italic ? ", italic" : "") << (pen.blink ? ", blink" : "")
             << (pen.reverse ? ", reverse" : "") << "); ";
  }
  CursorState now = run.Cursor();
  CursorState before = run.CursorBefore();
  if (!now.visible) problems << "cursor hidden; ";
  // Compared with the cursor as it was after the preshown text and before the program started, not
  // with fixed values.
  if (now.shape != before.shape || now.blink != before.blink) {
    problems << "cursor shape " << now.shape << (now.blink ? " blinking" : " steady")
             << " instead of the terminal's default " << before.shape
             << (before.blink ? " blinking" : " steady") << "; ";
  }
  std::string termios_change = DescribeTermiosChange(run.TermiosBefore(), run.TermiosNow());
  if (!termios_change.empty()) problems << "terminal settings changed: " << termios_change;
  if (problems.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems.str();
}

// ---------------------------------------------------------------------------
// PipeRun.

class PipeRun::Pipes {
 public:
  Pipes(int out_read, int err_read) : out_fd(out_read), err_fd(err_read) {
    // Started in the body, when the descriptors, flags and mutex that Loop uses have been set up.
    reader = std::thread([this] { Loop(); });
  }
  ~Pipes() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    // The join comes before the closes; otherwise the thread could poll a descriptor number that
    // has been reused for something else.
    reader.join();
    close(out_fd);
    close(err_fd);
  }

  void Loop() {
    char buffer[4096];
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
      {
        std::lock_guard lock(mutex);
        if (stop) break;
      }
      // poll skips entries with a negative descriptor, which takes a finished stream out without
      // changing the array's layout.
      pollfd p[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(kPollStep.count()));
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < 2 && n > 0; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        // Also reached when the other side has just hung up: the read then returns 0 and marks
        // this stream as finished.
        ssize_t got = read(p[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        if (got > 0) {
          (i == 0 ? out : err).append(buffer, static_cast<size_t>(got));
        } else {
          (i == 0 ? out_open : err_open) = false;
        }
        changed.notify_all();
      }
    }
    std::lock_guard lock(mutex);
    // Set whether both streams ended or a stop was asked for, so that nobody waiting on `ended` is
    // left hanging.
    ended = true;
    changed.notify_all();
  }

  int out_fd;
  int err_fd;
  std::string out;
  std::string err;
  bool ended = false;
  bool stop = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread reader;
};

PipeRun::PipeRun(const std::string& program, const std::vector<std::string>& args,
                 Environment env)
    : program_(program) {
  int out[2];
  int err[2];
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes: " << strerror(errno);
    status_ = -1;
    return;
  }
  std::string error;
  pid_ = Spawn(program, args, BuildEnvironment(env), null_fd, out[1], err[1], -1, &error);
  close(null_fd);
  // The parent's copies of the write ends must be closed, or the reader would never see end of
  // file.
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << error;
    status_ = -1;
  }
  // Pipes takes over both read ends and closes them. After a failed start it sees end of file at
  // once.
  pipes_ = std::make_unique<Pipes>(out[0], err[0]);
}

// The body runs before pipes_ is destroyed, so the child is gone by the time the reader is joined.
PipeRun::~PipeRun() { KillAndReap(pid_, status_); }

void PipeRun::Signal(int signal) {
  if (pid_ > 0 && !status_.has_value()) kill(pid_, signal);
}

int PipeRun::Wait(Duration timeout) {
  if (!status_.has_value()) WaitChild(program_, pid_, status_, nullptr, timed_out_, timeout);
  if (pipes_) {
    // Whatever still holds the pipes open gets a moment, not forever.
    std::unique_lock lock(pipes_->mutex);
    // The child's end does not mean that its output has been read; `ended` does, so Output is
    // complete after this in the normal case.
    pipes_->changed.wait_for(lock, Duration(2000), [&] { return pipes_->ended; });
  }
  return timed_out_ ? -1 : *status_;
}

bool PipeRun::WaitForOutput(std::string_view text, Duration timeout) {
  return WaitUntilOutput(
      [text](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

// The condition runs with the mutex held, so it must not call Output or Errors on the same run,
// which lock it again.
bool PipeRun::WaitUntilOutput(const std::function<bool(const std::string&)>& condition,
                              Duration timeout) {
  if (!pipes_) return false;
  std::unique_lock lock(pipes_->mutex);
  pipes_->changed.wait_for(lock, timeout, [&] { return condition(pipes_->out) || pipes_->ended; });
  // Evaluated once more because the wait also ends on a timeout or at the end of output, and the
  // text may have come with the last bytes.
  return condition(pipes_->out);
}

std::string PipeRun::Output() const {
  if (!pipes_) return {};
  std::lock_guard lock(pipes_->mutex);
  return pipes_->out;
}

std::string PipeRun::Errors() const {
  if (!pipes_) return {};
  std::lock_guard lock(pipes_->mutex);
  return pipes_->err;
}

// ---------------------------------------------------------------------------
// Files.

TempDir::TempDir() {
  // An empty TMPDIR is treated like an unset one; otherwise the folder would be made directly
  // under the root.
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/telclock-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder: " << strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed.
  // FTW_PHYS does not follow symbolic links, so a link is removed but its target stays. The
  // callback returns 0 even if a removal fails, so the walk goes on.
  nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, FTW*) {
        remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

// Just forms the path: the file does not exist until something is written. path_ is made from
// dir_, so dir_ must be declared ahead of it.
VirtualClockFile::VirtualClockFile() : path_(dir_.File("clock")) {}

bool VirtualClockFile::Exists() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0;
}

std::string VirtualClockFile::Contents() const { return ReadFile(path_); }

// Replaces the whole file with the text as given, so tests can also write contents that Offset
// rejects.
void VirtualClockFile::SetContents(std::string_view raw) {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out << raw;
  // Flushing here brings a write error to light while it can still be reported; the destructor
  // would swallow it.
  if (!out.flush()) ADD_FAILURE() << "cannot write " << path_;
}

// Stored as decimal nanoseconds on one line: 1.5 seconds becomes 1500000000.
void VirtualClockFile::SetOffset(std::chrono::nanoseconds offset) {
  SetContents(std::to_string(offset.count()) + "\n");
}

// Stores the distance from the real clock and not the instant, so the virtual time keeps running
// from `now` on.
void VirtualClockFile::SetNow(std::chrono::system_clock::time_point now) {
  SetOffset(std::chrono::duration_cast<std::chrono::nanoseconds>(
      now - std::chrono::system_clock::now()));
}

// A missing or empty file counts as offset 0, while contents that are not a number give no value.
std::optional<std::chrono::nanoseconds> VirtualClockFile::Offset() const {
  std::string text = Contents();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return std::chrono::nanoseconds(0);
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus, so a leading plus is taken off first.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The second test rejects trailing characters: in 12x the number parses as 12, but the end lies
  // before the x. An overflowing number is caught by `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::chrono::nanoseconds(value);
}

std::optional<std::chrono::system_clock::time_point> VirtualClockFile::Now() const {
  auto offset = Offset();
  if (!offset) return std::nullopt;
  // The cast is needed because the system clock's own unit may be coarser than a nanosecond.
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*offset);
}

// ---------------------------------------------------------------------------
// SilentLine.

SilentLine::SilentLine() {
  // Non-blocking, so that Received can read until nothing is left without hanging on a quiet line.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128] = {};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "cannot make a pseudo-terminal: " << strerror(errno);
    return;
  }
  path_ = name;
  watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Watches the slave's path for openings, which tells a test whether a program touched the device
  // even if it wrote nothing.
  if (watch_fd_ < 0 || inotify_add_watch(watch_fd_, name, IN_OPEN) < 0) {
    ADD_FAILURE() << "cannot watch " << path_ << ": " << strerror(errno);
  }
}

SilentLine::~SilentLine() {
  if (watch_fd_ >= 0) close(watch_fd_);
  if (master_ >= 0) close(master_);
}

// Reading consumes the events, so the count is kept in opens_ and each call adds what came since
// the last one. The result is the total since construction.
int SilentLine::Opens() const {
  // Aligned because the bytes are read in place as inotify_event structures.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(watch_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens_;
      // Events vary in length: `len` bytes of name may follow the fixed part, and the next event
      // starts after them.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opens_;
}

// Returns what has arrived since the previous call, since reading takes the bytes off the line.
std::string SilentLine::Received() {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more; EIO: nobody has the device open
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// ModemSimRun.

ModemSimRun::ModemSimRun(std::string scenario, std::vector<std::string> extra_args)
    : link_(dir_.File("modem")), log_(dir_.File("modemsim.log")),
      errors_(dir_.File("modemsim.err")) {
  std::vector<std::string> args = {"--link", link_, "--log", log_, "--scenario", scenario};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Takes both standard output and standard error of the simulator; Errors returns them together.
  int err_fd = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string error;
  std::string program = ProgramPath("modemsim");
  pid_ = Spawn(program, args, BuildEnvironment({}), null_fd, err_fd, err_fd, -1, &error);
  if (null_fd >= 0) close(null_fd);
  if (err_fd >= 0) close(err_fd);
  if (pid_ < 0) {
    ADD_FAILURE() << error;
    status_ = -1;
    return;
  }
  auto deadline = Clock::now() + Duration(10000);
  struct stat st;
  // lstat looks at the link itself, so its appearance is enough, whatever it points to. ready_
  // becomes true in this condition and stays false on the two early returns below.
  while (!(ready_ = lstat(link_.c_str(), &st) == 0)) {
    // Checked in every round, so a simulator that gives up on a bad scenario fails the test at
    // once and not after 10 seconds.
    if (ReapChild(pid_, status_, nullptr, false)) {
      ADD_FAILURE() << "modemsim --scenario " << scenario << " ended with status " << *status_
                    << " before its link appeared: " << Errors();
      return;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "modemsim's link " << link_ << " did not appear: " << Errors();
      return;
    }
    std::this_thread::sleep_for(Duration(5));
  }
}

ModemSimRun::~ModemSimRun() {
  if (pid_ > 0 && !status_.has_value()) {
    // SIGTERM first gives the simulator up to 2 seconds to end by itself; KillAndReap then deals
    // with one that has not. Both come before dir_ is destroyed and its files go.
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + Duration(2000);
    while (!ReapChild(pid_, status_, nullptr, false) && Clock::now() < deadline) {
      std::this_thread::sleep_for(Duration(5));
    }
  }
  KillAndReap(pid_, status_);
}

// Splits each line at its first two spaces into time, kind and payload: "0.250 open a b" gives
// 0.25, "open" and "a b". The payload may contain spaces or be absent, and a line without any
// space is skipped.
std::vector<ModemSimLogLine> ModemSimRun::Log() const {
  std::vector<ModemSimLogLine> lines;
  std::istringstream in(ReadFile(log_));
  std::string line;
  while (std::getline(in, line)) {
    ModemSimLogLine entry;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    entry.time = std::strtod(line.substr(0, space).c_str(), nullptr);
    size_t kind_end = line.find(' ', space + 1);
    entry.kind = line.substr(space + 1, kind_end == std::string::npos ? std::string::npos
                                                                       : kind_end - space - 1);
    if (kind_end != std::string::npos) entry.payload = line.substr(kind_end + 1);
    lines.push_back(std::move(entry));
  }
  return lines;
}

bool ModemSimRun::WaitForLog(std::string_view kind, Duration timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The whole log is read again each time, so an entry written before the call counts too.
    for (const auto& line : Log()) {
      if (line.kind == kind) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string ModemSimRun::Errors() const { return ReadFile(errors_); }

int ModemSimRun::Wait(Duration timeout) {
  if (!status_.has_value()) {
    WaitChild("modemsim", pid_, status_, nullptr, timed_out_, timeout);
  }
  return timed_out_ ? -1 : *status_;
}

// Sends SIGTERM if the simulator still runs, then waits like Wait does. For one already ended it
// simply returns the stored status.
int ModemSimRun::Stop(Duration timeout) {
  if (pid_ > 0 && !status_.has_value()) kill(pid_, SIGTERM);
  return Wait(timeout);
}

std::optional<ModemSimMark> ParseModemSimMark(const ModemSimLogLine& line) {
  std::istringstream in(line.payload);
  ModemSimMark m;
  int mjd = 0;
  std::string day, hms;
  // `day` is read just to get past that field. The time must be six characters, so 123456 is taken
  // apart as 12, 34 and 56.
  if (!(in >> m.at >> mjd >> day >> hms) || hms.size() != 6) return std::nullopt;
  // Everything after the first space, so the fields without the leading `at`.
  m.fields = line.payload.substr(line.payload.find(' ') + 1);
  // MJD 0 is 17 November 1858.
  m.utc = std::chrono::sys_days{std::chrono::year{1858} / 11 / 17} + std::chrono::days{mjd} +
          std::chrono::hours{std::stoi(hms.substr(0, 2))} +
          std::chrono::minutes{std::stoi(hms.substr(2, 2))} +
          std::chrono::seconds{std::stoi(hms.substr(4, 2))};
  return m;
}

std::optional<std::chrono::sys_seconds> ShownInstant(const std::string& date,
                                                     const std::string& time) {
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int y = 0;
  char tail = 0;
  // `tail` catches anything left over: a full match converts three values, and a further character
  // would make it four. The length test turns away short forms such as 2-9-2024, which the widths
  // alone would let through.
  if (date.size() != 10 || time.size() != 8 ||
      std::sscanf(date.c_str(), "%2u-%2u-%4d%c", &mo, &d, &y, &tail) != 3 ||
      std::sscanf(time.c_str(), "%2u:%2u:%2u%c", &h, &mi, &s, &tail) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{mo},
                                        std::chrono::day{d}};
  // The pattern accepts any digits; this rejects dates that do not exist, such as 02-30-2024.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

}  // namespace telclock::e2e
