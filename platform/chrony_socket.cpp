/*
 * Turns a mark's sample into the datagram chronyd reads and sends it over a connected Unix
 * datagram socket. Deliver goes through Check, which connects when no descriptor is held and
 * returns at once when one is, so a caller may deliver without checking first. Failures of either
 * pass through Refuse, which puts the cause and errno in the report and picks the error code. The
 * descriptor stays open until the destructor, also after a failed send.
 */
#include "platform/chrony_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "app/errors.h"
#include "app/report.h"

namespace telclock::platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerUs = 1'000;

// The layout chronyd reads on this machine's 64-bit Linux ABI.
static_assert(sizeof(SockSample) == 40);
static_assert(offsetof(SockSample, offset) == 16);
static_assert(offsetof(SockSample, magic) == 36);

}  // namespace

SockSample SockSampleOf(const MarkSample& sample) {
  SockSample datagram{};
  int64_t seconds = sample.system_ns / kNsPerSecond;
  int64_t rest_ns = sample.system_ns % kNsPerSecond;
  // Division truncates toward zero, so a reading before 1970 can leave a negative rest; borrowing
  // a second keeps tv_usec within 0 to 999,999. For -1,500 ns, 0 s and -1,500 ns become -1 s and
  // 999,998,500 ns: tv_usec is 999,998, and 500 ns go to the offset.
  if (rest_ns < 0) {
    rest_ns += kNsPerSecond;
    --seconds;
  }
  const int64_t us = rest_ns / kNsPerUs;
  datagram.tv.tv_sec = static_cast<time_t>(seconds);
  datagram.tv.tv_usec = static_cast<suseconds_t>(us);
  const int64_t left_off_ns = rest_ns - us * kNsPerUs;
  datagram.offset = static_cast<double>(sample.offset_ns + left_off_ns) / kNsPerSecond;
  datagram.pulse = 0;
  datagram.leap = sample.leap;
  datagram.magic = kSockMagic;
  return datagram;
}

ChronySocket::ChronySocket(std::string path) : path_(std::move(path)) {}

ChronySocket::~ChronySocket() {
  if (fd_ >= 0) close(fd_);
}

std::string ChronySocket::Name() const { return "chronyd's socket " + path_; }

int ChronySocket::Refuse(int errno_value) {
  std::string cause = DeviceReason(Name(), errno_value);
  if (errno_value == ENOENT || errno_value == ECONNREFUSED)
    cause += " (no chronyd takes samples there)";
  ReportCause(cause);
  Report().cause_errno = errno_value;
  return errno_value == EACCES || errno_value == EPERM ? err::kPermissionDenied
                                                        : err::kDeviceUnavailable;
}

int ChronySocket::Check() {
  if (fd_ >= 0) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that just fills sun_path is refused too, so the zeroed address keeps its closing NUL.
  // An empty path would put the NUL first, which Linux takes for an abstract name, not a file.
  if (path_.empty() || path_.size() >= sizeof(address.sun_path) ||
      path_.find('\0') != std::string::npos)
    return Refuse(ENAMETOOLONG);
  std::memcpy(address.sun_path, path_.data(), path_.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Refuse(errno);
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    // Saved first, since close may change errno.
    const int failure = errno;
    close(fd);
    // A stream socket, or a file that is no socket: nothing takes datagrams.
    return Refuse(failure == EPROTOTYPE ? ECONNREFUSED : failure);
  }
  fd_ = fd;
  return 0;
}

int ChronySocket::Deliver(const MarkSample& sample) {
  if (const int code = Check(); code != 0) return code;
  const SockSample datagram = SockSampleOf(sample);
  ssize_t sent;
  do {
    sent = send(fd_, &datagram, sizeof(datagram), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(sizeof(datagram))) return 0;
  return Refuse(sent < 0 ? errno : EMSGSIZE);
}

}  // namespace telclock::platform
