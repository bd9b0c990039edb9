// A pipe that code under test writes into (a renderer, a child process) and
// the test reads back from without blocking.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace telclock::testing {

class OutputPipe {
 public:
  OutputPipe() {
    ok_ = pipe2(fds_, O_CLOEXEC) == 0;
    if (!ok_) return;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fcntl(fds_[0], F_SETPIPE_SZ, 1 << 20);
  }
  ~OutputPipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  bool ok() const { return ok_; }
  int WriteEnd() const { return fds_[1]; }
  // Everything written since the last call.
  std::string Take() {
    std::string bytes;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
    return bytes;
  }

 private:
  bool ok_ = false;
  int fds_[2] = {-1, -1};
};

}  // namespace telclock::testing
