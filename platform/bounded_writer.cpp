#include "platform/bounded_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/stop.h"
#include "platform/monotonic.h"
#include "platform/signals.h"

namespace telclock::platform {

namespace {

// How long the output gets once the run is stopping.
constexpr int64_t kStopGraceNs = 500'000'000;
// When that time ends, on CLOCK_MONOTONIC; 0 until a write first needs it.
std::atomic<int64_t> g_grace_end_ns{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t GraceEnd() {
  int64_t end = g_grace_end_ns.load();
  if (end != 0) return end;
  const int64_t mine = MonotonicNs() + kStopGraceNs;
  return g_grace_end_ns.compare_exchange_strong(end, mine) ? mine : end;
}

// Waits until `fd` takes output again. True to try the write again (room, a
// hang-up for the write to find, or a signal), false when the time is up.
// Unbounded, the wait lets the stop signals in atomically, so that one that
// came just before it still ends it; the next try is bounded then.
bool AwaitRoom(int fd, bool bounded) {
  pollfd p{fd, POLLOUT, 0};
  if (bounded || StopRequested()) {
    const int64_t left = GraceEnd() - MonotonicNs();
    if (left <= 0) return false;
    const int r = ::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
    return r > 0 || (r < 0 && errno == EINTR);
  }
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &StopSignalSet(), &before) != 0) return false;
  int r = -1;
  errno = EINTR;
  if (!StopRequested()) r = ::ppoll(&p, 1, nullptr, &before);
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return r > 0 || (r < 0 && saved == EINTR);
}

// The description of the file `fd` refers to, opened again non-blocking, for
// a terminal or a pipe (a write to a file never waits for long); -1 where
// there is none.
int OpenNonBlocking(int fd, bool* socket) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISSOCK(st.st_mode)) *socket = true;
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(fd))) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  char path[32] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
  const int opened = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return -1;
  struct stat again {};
  if (fstat(opened, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino ||
      again.st_rdev != st.st_rdev) {
    ::close(opened);
    return -1;
  }
  return opened;
}

// A regular file never keeps a write waiting, so it needs no look first and
// no share of the grace: the report line after a stop still reaches a log
// file when the terminal or a pipe used the grace up.
bool IsRegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

OutputFd OpenOutput(int fd) {
  OutputFd out;
  out.fd = fd;
  out.nonblocking = OpenNonBlocking(fd, &out.socket);
  return out;
}

void CloseOutput(OutputFd& out) {
  if (out.nonblocking >= 0) ::close(out.nonblocking);
  out.nonblocking = -1;
}

bool WriteOut(const OutputFd& out, const char* data, size_t size, bool bounded) {
  const int fd = out.nonblocking >= 0 ? out.nonblocking : out.fd;
  while (size > 0) {
    // A blocking descriptor can only be kept from waiting by looking first.
    if (out.nonblocking < 0 && !out.socket && (bounded || StopRequested()) &&
        !IsRegularFile(fd) && !AwaitRoom(fd, true)) {
      return false;
    }
    const ssize_t n = out.socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;  // the next pass sees a stop
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && AwaitRoom(fd, bounded)) continue;
    return false;
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size, bool bounded) {
  OutputFd out;
  out.fd = fd;
  if (bounded || StopRequested()) out = OpenOutput(fd);
  const bool written = WriteOut(out, data, size, bounded);
  CloseOutput(out);
  return written;
}

}  // namespace telclock::platform
