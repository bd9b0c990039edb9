/*
 * Runs a program on a pseudo-terminal and keeps a model of its screen that tests can query while
 * it runs. The constructor prepares the terminal, spawns the program and starts a reader thread,
 * which passes output from the master side to Terminal::Take(). Accessors and waits look at the
 * same Terminal under its mutex, and the reader signals its condition variable after each pass.
 * Drain() counts passes that found no output, so that the end of a run is judged on the complete
 * screen. TerminalRestored() then compares the final state with the one saved before the spawn.
 */
#include "tests/harness/terminal_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>

#include "tests/harness/process.h"
#include "tests/harness/vt.h"

namespace telclock::e2e {

using namespace detail;

namespace {

// An empty result means no difference, which TerminalRestored() counts as success. Flags are
// printed in octal, control characters in decimal; line speeds are not compared.
std::string DescribeTermiosChange(const termios& a, const termios& b) {
  std::ostringstream out;
  auto flags = [&](const char* name, tcflag_t x, tcflag_t y) {
    if (x != y) out << name << " " << std::oct << x << " -> " << y << std::dec << "; ";
  };
  flags("c_iflag", a.c_iflag, b.c_iflag);
  flags("c_oflag", a.c_oflag, b.c_oflag);
  flags("c_cflag", a.c_cflag, b.c_cflag);
  flags("c_lflag", a.c_lflag, b.c_lflag);
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) {
      out << "c_cc[" << i << "] " << int(a.c_cc[i]) << " -> " << int(b.c_cc[i]) << "; ";
    }
  }
  return out.str();
}

}  // namespace

class TerminalRun::Terminal {
 public:
  Terminal(int row_count, int columns, int answer_fd)
      : rows(row_count), vt(row_count, columns, answer_fd) {}

  // Feeds program output. While a snapshot is pending, byte by byte, so
  // that the captured screen is the one of the exact moment.
  void Take(std::string_view bytes) {
    // Kept in full because Modes() replays the output from its beginning.
    raw.append(bytes);
    if (pending == 0) {
      vt.Feed(bytes);
      return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      vt.Feed(bytes.substr(i, 1));
      // Rows are searched only after a byte that changed something, since most bytes of an escape
      // sequence leave the screen as it was.
      if (vt.TakeDirty()) CheckTriggers();
      if (pending == 0) {
        // With the last snapshot taken, the rest goes in at once. After the final byte this is an
        // empty view, which Feed() ignores.
        vt.Feed(bytes.substr(i + 1));
        return;
      }
    }
  }

  void CheckTriggers() {
    for (size_t i = 0; i < triggers.size(); ++i) {
      // A filled snapshot is left alone, so the first match stays even if the text appears again.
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
    // Row() drops trailing blanks, so a text that ends in a blank matches only when something else
    // follows it on the row.
    if (row > 0) return vt.Row(row).find(text) != std::string::npos;
    for (int r = 1; r <= rows; ++r) {
      if (vt.Row(r).find(text) != std::string::npos) return true;
    }
    return false;
  }

  int rows;
  Vt vt;
  std::vector<ScreenTrigger> triggers;
  std::vector<std::optional<Screen>> snapshots;
  // The number of snapshots still empty; at 0, Take() leaves its slow path.
  size_t pending = 0;
  std::string raw;
  // Reader passes that brought no output. It only grows, so Drain() can wait for a value ahead of
  // it.
  uint64_t idle_passes = 0;
  bool stop = false;
  // Guards the members above once the reader thread runs. It is not recursive: release it before
  // calling Drain() or an accessor that locks.
  std::mutex mutex;
  std::condition_variable changed;
};

TerminalRun::TerminalRun(const std::string& program, const std::vector<std::string>& args,
                         TerminalOptions options)
    : program_(program), rows_(options.rows), columns_(options.columns),
      preshown_(options.preshown) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  // The harness keeps a descriptor of its own on the device side. It lets TermiosNow() read the
  // settings after the program has gone, and keeps the master from reporting a hangup when the
  // program closes its side.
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
  // Set before the spawn, so the program finds the right size on its first query.
  ioctl(master_, TIOCSWINSZ, &size);
  tcgetattr(slave_, &termios_before_);

  terminal_ = std::make_unique<Terminal>(rows_, columns_, master_);
  // Fed straight to the screen, not through Take(), so raw holds program output only and Modes()
  // has to put preshown_ in front of it.
  terminal_->vt.Feed(preshown_);
  cursor_before_ = terminal_->vt.Cursor();
  terminal_->triggers = options.snapshots;
  terminal_->snapshots.assign(options.snapshots.size(), std::nullopt);
  terminal_->pending = options.snapshots.size();
  // pending must be set before this call, which counts it down: text that is already in preshown_
  // fills its snapshot here.
  terminal_->CheckTriggers();

  int errors = slave_;
  if (!options.errors_on_terminal) {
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
  // The child has its own copy. When errors is slave_ it stays open, because TermiosNow() still
  // needs it.
  if (errors != slave_) close(errors);
  if (pid_ < 0) {
    ADD_FAILURE() << error;
    // With a status set, Wait() returns -1 without waiting for a child and Signal() sends nothing.
    status_ = -1;
  }
  reader_ = std::make_unique<std::thread>([this] { ReaderLoop(); });
}

// The reader uses terminal_ and master_, so it is joined before the descriptors are closed.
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
    pollfd p{master_, POLLIN, 0};
    // The timeout lets the loop look at stop, and count an idle pass, even when the program writes
    // nothing.
    int n = poll(&p, 1, static_cast<int>(kPollStep.count()));
    if (n > 0 && (p.revents & POLLIN)) {
      ssize_t got = read(master_, buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard lock(terminal_->mutex);
        terminal_->Take(std::string_view(buffer, static_cast<size_t>(got)));
        terminal_->changed.notify_all();
        // Skips the idle count below: a pass that brought output is not idle.
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // On a hangup poll() returns at once, so without this sleep the loop would spin.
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
  // Two passes, because the one under way may have polled before the last output came. From 7 the
  // target is 9: pass 8 may be that old one, but pass 9 polls afresh.
  uint64_t target = terminal_->idle_passes + 2;
  terminal_->changed.wait_for(lock, Duration(5000),
                              [&] { return terminal_->idle_passes >= target; });
}

bool TerminalRun::Reap(bool block) { return ReapChild(pid_, status_, &term_signal_, block); }

void TerminalRun::SendKeys(std::string_view bytes) {
  if (master_ >= 0 && !WriteAll(master_, bytes)) {
    ADD_FAILURE() << "cannot type on the terminal: " << strerror(errno);
  }
}

void TerminalRun::Signal(int signal) {
  // Once the child is reaped its number may belong to another process, so a known status blocks
  // the signal.
  if (pid_ > 0 && !status_.has_value()) kill(pid_, signal);
}

int TerminalRun::Wait(Duration timeout) {
  if (!status_.has_value()) {
    WaitChild(program_, pid_, status_, &term_signal_, timed_out_, timeout,
              [this] { return "screen at the timeout:\n" + CurrentScreen().Dump(); });
  }
  // The program's last output can still be unread when its exit is noticed.
  Drain();
  return timed_out_ ? -1 : *status_;
}

// The text is looked for before the deadline is checked, so even a zero timeout gets one look. The
// wait is cut into steps of kPollStep so that the program's end is noticed although no output
// arrives.
bool TerminalRun::WaitFor(int row, std::string_view text, Duration timeout) {
  if (!terminal_) return false;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock lock(terminal_->mutex);
      if (terminal_->Holds(row, text)) return true;
      if (Clock::now() >= deadline) return false;
      terminal_->changed.wait_for(lock, kPollStep);
    }
    if (Reap(false)) {
      // Output written just before the exit may not have reached the screen yet, so it is drained
      // and searched one last time. The lock above is already released, as Drain() takes it
      // itself.
      Drain();
      std::lock_guard lock(terminal_->mutex);
      return terminal_->Holds(row, text);
    }
  }
}

bool TerminalRun::WaitForScreenText(std::string_view text, Duration timeout) {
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

std::optional<Screen> TerminalRun::Snapshot(size_t index) const {
  if (!terminal_) return std::nullopt;
  std::lock_guard lock(terminal_->mutex);
  if (index >= terminal_->snapshots.size()) return std::nullopt;
  return terminal_->snapshots[index];
}

std::string TerminalRun::Errors() const {
  return errors_path_.empty() ? std::string() : ReadFile(errors_path_);
}

std::string TerminalRun::RawOutput() const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->raw;
}

std::vector<std::string> TerminalRun::Scrollback() const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->vt.Scrollback();
}

PenState TerminalRun::Pen() const {
  if (!terminal_) return {};
  std::lock_guard lock(terminal_->mutex);
  return terminal_->vt.Pen();
}

TerminalModes TerminalRun::Modes() const {
  // The replay terminals have no answer descriptor, so queries in the output are not answered to
  // the program a second time.
  return ProbeModes(rows_, columns_, preshown_ + RawOutput());
}

termios TerminalRun::TermiosNow() const {
  termios now{};
  if (slave_ >= 0) tcgetattr(slave_, &now);
  return now;
}

::testing::AssertionResult TerminalRestored(const TerminalRun& run) {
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
  // Shape and blinking are compared with the state before the run, while visibility above is
  // required whatever it was before.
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

}  // namespace telclock::e2e
