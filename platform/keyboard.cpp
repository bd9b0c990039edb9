#include "platform/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "app/stop.h"
#include "platform/monotonic.h"
#include "platform/signals.h"

namespace telclock::platform {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr int64_t kLoneEscNs = 50'000'000;

// The settings to put back from a signal handler.
termios g_saved_termios;
volatile std::sig_atomic_t g_saved_fd = -1;

std::string Extended(int scan_code) {
  std::string key(1, '\0');
  key += static_cast<char>(scan_code);
  return key;
}

// Alt with a letter or digit, sent by terminals as Esc and the character.
int AltScanCode(unsigned char c) {
  static constexpr char kRows[] = "QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') {
    for (size_t i = 0; i < sizeof kRows - 1; ++i) {
      if (static_cast<unsigned char>(kRows[i]) == c) return 16 + static_cast<int>(i);
    }
  }
  if (c >= '1' && c <= '9') return 120 + (c - '1');
  if (c == '0') return 129;
  return 0;
}

// The key of a final letter shared by CSI and SS3 sequences (cursor keys,
// keypad, F1-F4).
int LetterScanCode(unsigned char final) {
  switch (final) {
    case 'A': return 72;  // up
    case 'B': return 80;  // down
    case 'C': return 77;  // right
    case 'D': return 75;  // left
    case 'E': return 76;  // keypad centre
    case 'F': return 79;  // end
    case 'H': return 71;  // home
    case 'P': return 59;  // F1
    case 'Q': return 60;  // F2
    case 'R': return 61;  // F3
    case 'S': return 62;  // F4
    case 'Z': return 15;  // shift-tab
    default: return 0;
  }
}

// The key of "CSI n ~" (editing keys and function keys).
int TildeScanCode(int n) {
  switch (n) {
    case 1: case 7: return 71;   // home
    case 2: return 82;           // insert
    case 3: return 83;           // delete
    case 4: case 8: return 79;   // end
    case 5: return 73;           // page up
    case 6: return 81;           // page down
    case 11: return 59;          // F1-F5
    case 12: return 60;
    case 13: return 61;
    case 14: return 62;
    case 15: return 63;
    case 17: return 64;          // F6-F10
    case 18: return 65;
    case 19: return 66;
    case 20: return 67;
    case 21: return 68;
    case 23: return 133;         // F11, F12
    case 24: return 134;
    default: return 0;
  }
}

// True unless another process group than ours is the terminal's foreground:
// its settings and its input then belong to that job (the shell, once it has
// put the run in the background). Async-signal-safe.
bool InForeground(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return !(foreground > 0 && foreground != getpgrp());
}

// tcsetattr, retried on EINTR until a stop is requested; a restore (`always`)
// is tried a few times whatever happens, as it must not be left undone.
bool SetAttributes(int fd, const termios& t, bool always) {
  for (int tries = 0;; ++tries) {
    if (tcsetattr(fd, TCSANOW, &t) == 0) return true;
    if (errno != EINTR) return false;
    if (always ? tries >= 3 : StopRequested()) return false;
  }
}

// The keyboard whose settings ApplyKeyboardAgain applies.
TerminalKeyboard* g_in_use = nullptr;

}  // namespace

TerminalKeyboard::TerminalKeyboard(int fd) : fd_(fd), continued_(ContinueCount()) {
  if (!::isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
  // Such a run has no keyboard.
  if (!InForeground(fd_)) return;
  raw_ = saved_;
  raw_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  raw_.c_lflag |= ISIG;
  raw_.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR);
  raw_.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw_.c_cc[VMIN] = 0;
  raw_.c_cc[VTIME] = 0;
  g_saved_termios = saved_;
  g_saved_fd = fd_;
  if (!SetAttributes(fd_, raw_, false)) {
    g_saved_fd = -1;
    return;
  }
  active_ = true;
  foreground_ = true;
  g_in_use = this;
}

TerminalKeyboard::~TerminalKeyboard() { Restore(); }

void TerminalKeyboard::Restore() {
  if (!active_) return;
  active_ = false;
  g_saved_fd = -1;
  if (g_in_use == this) g_in_use = nullptr;
  // In the background the terminal's settings are the foreground job's: the
  // shell put its own back when it took the terminal.
  if (InForeground(fd_)) SetAttributes(fd_, saved_, true);
}

void TerminalKeyboard::ApplyAgainIfContinued() {
  if (!active_ || continued_ == ContinueCount()) return;
  // Stopped and continued: the shell may have changed the settings meanwhile,
  // and the run may be in the foreground no longer, or again.
  continued_ = ContinueCount();
  foreground_ = InForeground(fd_);
  if (foreground_) SetAttributes(fd_, raw_, false);
}

void ApplyKeyboardAgain() {
  if (g_in_use != nullptr) g_in_use->ApplyAgainIfContinued();
}

void EmergencyRestoreKeyboard() {
  const int fd = g_saved_fd;
  if (fd < 0 || !InForeground(fd)) return;
  const int saved_errno = errno;
  tcsetattr(fd, TCSANOW, &g_saved_termios);
  errno = saved_errno;
}

void TerminalKeyboard::Fill() {
  if (pending_size_ == sizeof pending_) return;
  // Read only what is there: whatever the terminal's settings are now (after
  // a stop and continue the shell may have put it back in canonical mode
  // before they are applied again), the read never waits.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  // A terminal whose other side has gone reports it at every poll from now
  // on: the keys that arrived before are kept, no more are read.
  bool gone = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  if ((p.revents & POLLIN) != 0) {
    ssize_t n;
    do {
      n = ::read(fd_, pending_ + pending_size_, sizeof pending_ - pending_size_);
    } while (n < 0 && errno == EINTR && !StopRequested());
    if (n > 0) {
      pending_size_ += static_cast<size_t>(n);
      esc_since_ns_ = -1;  // the time for an unfinished sequence starts anew
    } else if (n < 0 && errno == EIO) {
      gone = true;
    }
    // A read of nothing after POLLIN is no end of file in the raw mode: that
    // is a key that another reader of the terminal took first.
  }
  if (gone) hung_up_ = true;
}

// Takes the first key from pending_ when it is complete; an Esc that may
// still be the start of a sequence is complete only once `timed_out`.
bool TerminalKeyboard::TakeKey(std::string& key, bool timed_out, size_t limit) {
  if (pending_size_ == 0) return false;
  const unsigned char* b = pending_;
  const size_t size = std::min(pending_size_, limit);
  size_t used = 0;
  if (b[0] != kEsc) {
    key.assign(1, static_cast<char>(b[0]));
    used = 1;
  } else if (size == 1) {
    if (!timed_out) return false;
    key.assign(1, static_cast<char>(kEsc));
    used = 1;
  } else if (b[1] == '[' || b[1] == 'O') {
    // CSI: parameters and intermediates (0x20-0x3F), then a final byte;
    // SS3: one final byte. The Linux console's F1-F5 are "CSI [ A" to "E".
    size_t i = 2;
    if (b[1] == '[' && i < size && b[i] == '[') {
      ++i;
    } else if (b[1] == '[') {
      while (i < size && b[i] >= 0x20 && b[i] <= 0x3f) ++i;
    }
    if (i == size) {
      if (!timed_out) return false;
      key = Extended(0);  // unfinished: consumed whole, as an unknown key
      used = size;
    } else if (b[i] < 0x40 || b[i] > 0x7e) {
      key = Extended(0);  // broken off by a byte that is no final
      used = i;
    } else {
      const unsigned char final = b[i];
      int code = 0;
      if (b[1] == '[' && i == 3 && b[2] == '[') {
        code = final >= 'A' && final <= 'E' ? 59 + (final - 'A') : 0;
      } else if (final == '~') {
        int n = 0;
        for (size_t j = 2; j < i && b[j] >= '0' && b[j] <= '9' && n < 1000; ++j) {
          n = n * 10 + (b[j] - '0');
        }
        code = TildeScanCode(n);
      } else {
        code = LetterScanCode(final);  // modifiers ("1;5A") give the plain key
      }
      key = Extended(code);
      used = i + 1;
    }
  } else if (b[1] >= 0x20 && b[1] <= 0x7e) {
    key = Extended(AltScanCode(b[1]));
    used = 2;
  } else {
    // Esc followed by Esc or another control: the first is a key of its own.
    key.assign(1, static_cast<char>(kEsc));
    used = 1;
  }
  std::memmove(pending_, pending_ + used, pending_size_ - used);
  pending_size_ -= used;
  settled_ = settled_ > used ? settled_ - used : 0;
  return true;
}

int64_t TerminalKeyboard::HeldKeyDueInNs() const {
  if (settled_ != 0) return 0;  // keys typed before the wait are due at once
  if (pending_size_ == 0 || esc_since_ns_ < 0) return -1;
  return std::max<int64_t>(0, kLoneEscNs - (MonotonicNs() - esc_since_ns_));
}

void TerminalKeyboard::SettleTypedKeys() {
  if (!active_) return;
  ApplyAgainIfContinued();
  if (!foreground_) return;
  if (!hung_up_) Fill();
  settled_ = pending_size_;
}

std::string TerminalKeyboard::PollKey() {
  if (!active_) return {};
  ApplyAgainIfContinued();
  // A key typed in the background is the foreground job's.
  if (!foreground_) return {};
  std::string key;
  // The keys typed before the wait come first, each complete in itself:
  // nothing typed since belongs to them.
  if (settled_ != 0) {
    esc_since_ns_ = -1;
    TakeKey(key, true, settled_);
    return key;
  }
  if (!hung_up_) Fill();
  if (TakeKey(key, false)) return key;
  if (pending_size_ == 0) return {};
  // An Esc, or the start of a sequence, with nothing after it yet. Only now
  // is the clock read.
  const int64_t now = MonotonicNs();
  if (esc_since_ns_ < 0) {
    esc_since_ns_ = now;
    return {};
  }
  if (now - esc_since_ns_ < kLoneEscNs) return {};
  esc_since_ns_ = -1;
  TakeKey(key, true);
  return key;
}

}  // namespace telclock::platform
