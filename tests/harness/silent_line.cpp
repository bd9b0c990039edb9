/*
 * Opens a pseudo-terminal's master side, leaves the device side to the program under test, and
 * records what that program does with it. The constructor also puts an inotify watch on the device
 * path. Opens() and Received() later drain these two descriptors without blocking.
 */
#include "tests/harness/silent_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace telclock::e2e {

SilentLine::SilentLine() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128] = {};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "cannot make a pseudo-terminal: " << strerror(errno);
    return;
  }
  path_ = name;
  // The watch needs the device name, so it comes after ptsname_r(); opening the master alone does
  // not raise the count.
  watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ < 0 || inotify_add_watch(watch_fd_, name, IN_OPEN) < 0) {
    ADD_FAILURE() << "cannot watch " << path_ << ": " << strerror(errno);
  }
}

SilentLine::~SilentLine() {
  if (watch_fd_ >= 0) close(watch_fd_);
  if (master_ >= 0) close(master_);
}

int SilentLine::Opens() const {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(watch_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Reading removes events from the queue, so the total is kept in opens_ across calls.
      if (event->mask & IN_OPEN) ++opens_;
      // Records vary in length: a header, then len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opens_;
}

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

termios SilentLine::Settings() const {
  termios t{};
  if (master_ < 0 || tcgetattr(master_, &t) != 0) {
    ADD_FAILURE() << "cannot read the settings of " << path_ << ": " << strerror(errno);
  }
  return t;
}

}  // namespace telclock::e2e
