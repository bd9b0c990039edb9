// A real pseudo-terminal for unit tests: the test holds the master side and
// plays the far end of the line (the modem), while the code under test opens
// the slave side by its path as its serial device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace telclock::testing {

class PseudoTerminal {
 public:
  // A non-blocking master makes a write into a full line fail the test
  // instead of hanging it.
  enum class Master { kBlocking, kNonBlocking };

  explicit PseudoTerminal(Master mode = Master::kBlocking) {
    const int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (mode == Master::kNonBlocking ? O_NONBLOCK : 0);
    master_ = posix_openpt(flags);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
  }
  ~PseudoTerminal() { CloseMaster(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  // The modem unplugged: the slave side sees the hang-up.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Sends every byte to the slave side, or fails the test.
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(master_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "write to the master side failed, errno " << errno;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything the slave side sends until it closes (the master then reads
  // EIO), `count` bytes are in, or nothing more comes within a generous
  // safety limit that only keeps a fault from hanging the test. `hung_up`
  // tells whether the close ended it.
  std::string Read(size_t count, bool* hung_up = nullptr) {
    std::string got;
    if (hung_up != nullptr) *hung_up = false;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[1024];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        if (hung_up != nullptr) *hung_up = (n == 0 || errno == EIO);
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // What arrives within `ms` milliseconds, up to `count` bytes: with a short
  // window, a check that nothing is sent.
  std::string ReadWithin(size_t count, int ms = 2000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // True once everyone has closed the slave side (the hang-up) within `ms`
  // milliseconds.
  bool HungUp(int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && (p.revents & POLLHUP) != 0) return true;
    }
    return false;
  }

  // The slave side's settings, which the master side reads.
  termios Termios() const {
    termios t{};
    EXPECT_EQ(tcgetattr(master_, &t), 0);
    return t;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

}  // namespace telclock::testing
