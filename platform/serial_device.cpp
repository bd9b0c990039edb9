#include "platform/serial_device.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/errors.h"
#include "app/report.h"
#include "app/stop.h"
#include "platform/idle_wait.h"
#include "platform/monotonic.h"
#include "platform/serial_emergency.h"
#include "platform/signals.h"

namespace telclock::platform {

namespace {

// Calls f until it stops failing with EINTR, or a stop is requested.
template <typename F>
auto RetryOnEintr(F f) {
  decltype(f()) result;
  do {
    result = f();
  } while (result == -1 && errno == EINTR && !StopRequested());
  return result;
}

struct SpeedCode {
  int32_t bits_per_second;
  speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> SpeedFor(int32_t bits_per_second) {
  for (const SpeedCode& s : kSpeeds) {
    if (s.bits_per_second == bits_per_second) return s.code;
  }
  return std::nullopt;
}

// Holds the stop signals off for a step that changes both the world and what
// an emergency record says of it (a lock file taken or removed), so that a
// second signal finds the two agreeing: before the step or after it.
class StopSignalsHeldOff {
 public:
  StopSignalsHeldOff() { pthread_sigmask(SIG_BLOCK, &StopSignalSet(), &before_); }
  ~StopSignalsHeldOff() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeldOff(const StopSignalsHeldOff&) = delete;
  StopSignalsHeldOff& operator=(const StopSignalsHeldOff&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

bool HasReceiveLatencyTimer(std::string_view tty_class, std::string_view device) {
  const size_t slash = device.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? device : device.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string attribute(tty_class);
  attribute.append("/").append(name).append("/device/latency_timer");
  return ::access(attribute.c_str(), F_OK) == 0;
}

int16_t SerialErrorCode(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTTY:
    case EBUSY:
    case EWOULDBLOCK:  // flock: held by another program
      return err::kDeviceUnavailable;
    case EACCES:
    case EPERM:
    case EROFS:
      return err::kPermissionDenied;
    case ENOMEM:
    case ENOBUFS:
      return err::kOutOfMemory;
    default:
      return err::kDeviceUnavailable;
  }
}

std::optional<termios> RawTermios(const termios& base, const LineSettings& settings) {
  const std::optional<speed_t> speed = SpeedFor(settings.speed);
  if (!speed) return std::nullopt;
  tcflag_t size = 0;
  switch (settings.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return std::nullopt;
  }
  if (settings.stop_bits != 1 && settings.stop_bits != 2) return std::nullopt;

  termios t = base;
  // No stripping, no CR/LF translation, no break signal or flush; line errors
  // and breaks marked in the data, a real FFh doubled.
  t.c_iflag = PARMRK | INPCK;
  if (settings.xon_xoff_output) t.c_iflag |= IXON;
  if (settings.xon_xoff_input) t.c_iflag |= IXOFF;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // CLOCAL: a carrier drop must not hang the device up under us.
  t.c_cflag = size | CREAD | CLOCAL | HUPCL;
  if (settings.parity == Parity::kOdd) t.c_cflag |= PARENB | PARODD;
  if (settings.parity == Parity::kEven) t.c_cflag |= PARENB;
  if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (settings.rts_cts) t.c_cflag |= CRTSCTS;
  // VMIN 1: a non-blocking read with nothing there fails with EAGAIN, so that
  // a read of 0 bytes always means the device hung up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  cfsetispeed(&t, *speed);
  cfsetospeed(&t, *speed);
  return t;
}

int16_t SerialDevice::Fail(int errno_value) {
  last_errno_ = errno_value;
  return SerialErrorCode(errno_value);
}

int16_t SerialDevice::Refuse(int errno_value, std::string_view cause) {
  if (cause.empty()) {
    ReportDeviceRefusal(path_tried_, errno_value);
  } else {
    ReportCause(cause);
  }
  return Fail(errno_value);
}

int16_t SerialDevice::Open(const std::string& path, const LineSettings& settings) {
  return Open(path, settings, ForbiddenDevices::OfThisProcess());
}

int16_t SerialDevice::Open(const std::string& path, const LineSettings& settings,
                           const ForbiddenDevices& forbidden) {
  Release();
  last_errno_ = 0;
  path_tried_ = path;
  ReportDevice(path);
  // The console and our own terminal are known by what stat finds at the
  // path, before anything opens it: an open alone may change a line.
  struct stat found {};
  if (::stat(path.c_str(), &found) == 0) {
    const DeviceRefusal refusal = RefusalFor(found, forbidden);
    if (refusal != DeviceRefusal::kNone) return Refuse(EBUSY, RefusalReason(path, refusal));
  }
  // The emergency record is filled in as the opening goes on, so that a
  // second signal at any step puts back what the steps before it did.
  emergency_ = EmergencyRecord::Claim();
  // The lock file goes by the device's own name, whatever link led to it,
  // and by the name given too where that is a link's below /dev
  // (/dev/serial/by-id/...): a terminal program given the link locks under
  // the link's name. Elsewhere a lock's name is only the link's last part,
  // which unrelated links share.
  char resolved[PATH_MAX];
  std::string own_path = path;
  if (::realpath(path.c_str(), resolved) != nullptr) {
    own_path = resolved;
    const StopSignalsHeldOff held;
    DeviceLockFile* const locks[] = {&lock_, &link_lock_};
    const std::string_view names[] = {resolved, path};
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && (!path.starts_with("/dev/") || LockFileName(path) == LockFileName(resolved))) {
        break;
      }
      DeviceLockFile& lock = *locks[i];
      const DeviceLockFile::Outcome outcome = lock.Acquire(names[i]);
      if (lock.locked()) emergency_.NoteLock(lock.path());
      if (outcome == DeviceLockFile::Outcome::kHeld) {
        WithdrawRecord();
        return Refuse(EBUSY, path + ": held by another program (" + lock.held_by() + ")");
      }
      if (!lock.taken_over().empty()) {
        ReportNote("stale lock file " + lock.path() + " taken over: it named no process (" +
                   lock.taken_over() + ")");
      }
    }
  }

  const int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    const int failure = errno;
    WithdrawRecord();
    return Refuse(failure, {});
  }

  termios earlier{};
  int failure = 0;
  std::string cause;
  std::optional<termios> raw;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && RefusalFor(opened, forbidden) != DeviceRefusal::kNone) {
    // The path was changed to lead elsewhere after the check above.
    failure = EBUSY;
    cause = RefusalReason(path, RefusalFor(opened, forbidden));
  } else if (RetryOnEintr([&] { return tcgetattr(fd, &earlier); }) != 0) {
    failure = errno;  // ENOTTY: not a terminal
  } else if (RetryOnEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    failure = errno;  // EWOULDBLOCK: another program has it
    if (failure == EWOULDBLOCK) cause = path + ": held by another program";
  } else if (!(raw = RawTermios(earlier, settings))) {
    failure = EINVAL;
  } else {
    emergency_.NoteDevice(fd, earlier);
    if (RetryOnEintr([&] { return tcsetattr(fd, TCSANOW, &*raw); }) != 0) failure = errno;
  }
  if (failure != 0) {
    // The device's settings are unchanged (tcsetattr is the last step), so
    // closing is all that is needed; the close drops the flock.
    WithdrawRecord();
    ::close(fd);
    return Refuse(failure, cause);
  }
  // Keeps other non-root openers out as well; root is not held back by it, so
  // the flock above is what really guards the device.
  RetryOnEintr([&] { return ioctl(fd, TIOCEXCL); });

  fd_ = fd;
  LowerReceiveLatency(own_path);
  saved_ = earlier;
  have_saved_ = true;
  settings_ = settings;
  vanished_ = false;
  decoder_.Reset();
  overrun_seen_ = false;
  counts_lines_ = false;
  if (std::optional<LineCounters> counts = GetLineCounters()) {
    counts_lines_ = true;
    overruns_ = counts->overrun + counts->buffer_overrun;
  }

  return 0;
}

void SerialDevice::LowerReceiveLatency(const std::string& device) {
  serial_changed_ = false;
  if (!HasReceiveLatencyTimer("/sys/class/tty", device)) return;
  serial_struct info{};
  if (RetryOnEintr([&] { return ioctl(fd_, TIOCGSERIAL, &info); }) != 0) return;
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) return;  // short already
  serial_saved_ = info;
  emergency_.NoteSerialInfo(info);
  info.flags |= ASYNC_LOW_LATENCY;
  if (RetryOnEintr([&] { return ioctl(fd_, TIOCSSERIAL, &info); }) != 0) {
    emergency_.ForgetSerialInfo();
    return;
  }
  serial_changed_ = true;
}

void SerialDevice::RestoreSerialInfo() {
  if (!serial_changed_) return;
  RetryOnEintr([&] { return ioctl(fd_, TIOCSSERIAL, &serial_saved_); });
  emergency_.ForgetSerialInfo();
  serial_changed_ = false;
}

int16_t SerialDevice::Apply(const LineSettings& settings) {
  if (fd_ < 0) return Fail(EBADF);
  termios current{};
  if (RetryOnEintr([&] { return tcgetattr(fd_, &current); }) != 0) return Fail(errno);
  const std::optional<termios> raw = RawTermios(current, settings);
  if (!raw) return Fail(EINVAL);
  if (RetryOnEintr([&] { return tcsetattr(fd_, TCSANOW, &*raw); }) != 0) return Fail(errno);
  settings_ = settings;
  return 0;
}

void SerialDevice::WithdrawRecord() {
  {
    // The record removes the lock file by its name, which another program may
    // take as soon as ours is gone: to a second signal, the removal and the
    // withdrawal are one step.
    const StopSignalsHeldOff held;
    lock_.Release();
    link_lock_.Release();
    emergency_.Withdraw();
  }
}

void SerialDevice::Release() {
  if (fd_ < 0) return;
  // The emergency record stays until the earlier settings are back and the
  // lock file is gone: a second signal meanwhile does both again and ends
  // the run, leaving neither behind.
  // What is still waiting to be sent would hold close() up for the driver's
  // closing time (30 s on a UART whose CTS is held low).
  RetryOnEintr([&] { return tcflush(fd_, TCOFLUSH); });
  RestoreSerialInfo();
  if (have_saved_) {
    termios earlier = saved_;
    earlier.c_cflag |= HUPCL;
    RetryOnEintr([&] { return tcsetattr(fd_, TCSANOW, &earlier); });
  }
  RetryOnEintr([&] { return ioctl(fd_, TIOCNXCL); });
  RetryOnEintr([&] { return flock(fd_, LOCK_UN); });
  // Withdrawn before the close: the record must never name a descriptor
  // whose number may be given to another file.
  WithdrawRecord();
  // Not retried: on Linux the descriptor is released even when close reports EINTR.
  ::close(fd_);
  fd_ = -1;
  have_saved_ = false;
  vanished_ = false;
  counts_lines_ = false;
  overrun_seen_ = false;
  decoder_.Reset();
}

void SerialDevice::MarkVanished() {
  if (vanished_) return;
  vanished_ = true;
  ReportDeviceVanished();
  // The device is gone and its name may be given to a new one (a
  // pseudo-terminal's number at once): the lock file no longer guards it.
  const StopSignalsHeldOff held;
  lock_.Release();
  link_lock_.Release();
  emergency_.ForgetLock();
}

void SerialDevice::NoteFailure(int errno_value) {
  // ENOTTY and EINVAL: the device lacks the request (a pseudo-terminal has no
  // modem-control lines and no line counters), which is no failure at all.
  if (errno_value == EIO) MarkVanished();
}

size_t SerialDevice::ReadRaw() {
  if (fd_ < 0 || vanished_) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      MarkVanished();  // end of file on a terminal: it hung up
      return 0;
    }
    if (errno == EINTR && !StopRequested()) continue;
    if (errno == EINTR) return 0;
    if (errno != EAGAIN) MarkVanished();  // EIO: hung up; nothing else can be read either
    return 0;
  }
}

void SerialDevice::NoteLineCounters() {
  const std::optional<LineCounters> counts = GetLineCounters();
  if (!counts) {
    counts_lines_ = false;
    return;
  }
  const uint32_t overruns = counts->overrun + counts->buffer_overrun;
  if (overruns != overruns_) {
    overruns_ = overruns;
    overrun_seen_ = true;
  }
}

size_t SerialDevice::Write(const uint8_t* data, size_t size) {
  if (fd_ < 0 || vanished_ || size == 0) return 0;
  for (;;) {
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR && !StopRequested()) continue;
    if (errno == EINTR) return 0;
    // EIO: hung up. Any other failure means the device takes nothing either;
    // treating it as gone keeps the callers' loops from spinning on it.
    if (errno != EAGAIN) MarkVanished();
    return 0;
  }
}

void SerialDevice::ModemControl(unsigned long request, int bits) {
  if (fd_ < 0 || vanished_) return;
  if (RetryOnEintr([&] { return ioctl(fd_, request, &bits); }) != 0) NoteFailure(errno);
}

void SerialDevice::SetDtr(bool on) { ModemControl(on ? TIOCMBIS : TIOCMBIC, TIOCM_DTR); }
void SerialDevice::SetRts(bool on) { ModemControl(on ? TIOCMBIS : TIOCMBIC, TIOCM_RTS); }
void SerialDevice::SetDtrRts(bool on) {
  ModemControl(on ? TIOCMBIS : TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
}

std::optional<ModemStatus> SerialDevice::GetModemStatus() {
  if (fd_ < 0 || vanished_) return std::nullopt;
  int bits = 0;
  if (RetryOnEintr([&] { return ioctl(fd_, TIOCMGET, &bits); }) != 0) {
    NoteFailure(errno);
    return std::nullopt;
  }
  return ModemStatus{.cts = (bits & TIOCM_CTS) != 0,
                     .dsr = (bits & TIOCM_DSR) != 0,
                     .dcd = (bits & TIOCM_CAR) != 0,
                     .ri = (bits & TIOCM_RNG) != 0};
}

std::optional<LineCounters> SerialDevice::GetLineCounters() {
  if (fd_ < 0 || vanished_) return std::nullopt;
  serial_icounter_struct counts{};
  if (RetryOnEintr([&] { return ioctl(fd_, TIOCGICOUNT, &counts); }) != 0) {
    NoteFailure(errno);
    return std::nullopt;
  }
  return LineCounters{.framing = static_cast<uint32_t>(counts.frame),
                      .parity = static_cast<uint32_t>(counts.parity),
                      .overrun = static_cast<uint32_t>(counts.overrun),
                      .buffer_overrun = static_cast<uint32_t>(counts.buf_overrun),
                      .breaks = static_cast<uint32_t>(counts.brk)};
}

void SerialDevice::SetBreak(bool on) {
  if (fd_ < 0 || vanished_) return;
  const unsigned long request = on ? TIOCSBRK : TIOCCBRK;
  if (RetryOnEintr([&] { return ioctl(fd_, request); }) != 0) NoteFailure(errno);
}

void SerialDevice::FlushInput() {
  decoder_.Reset();
  if (fd_ < 0 || vanished_) return;
  if (RetryOnEintr([&] { return tcflush(fd_, TCIFLUSH); }) != 0) NoteFailure(errno);
}

void SerialDevice::FlushOutput() {
  if (fd_ < 0 || vanished_) return;
  if (RetryOnEintr([&] { return tcflush(fd_, TCOFLUSH); }) != 0) NoteFailure(errno);
}

void SerialDevice::Drain(int64_t give_up_ns) {
  if (fd_ < 0) return;
  // A polling loop rather than tcdrain alone: the kernel restarts tcdrain
  // across a signal, and a stop request must not wait for the output.
  while (!vanished_ && !StopRequested() && OutputQueued() > 0) {
    int64_t slice = IdleWait::kSliceNs;
    if (give_up_ns != 0) {
      const int64_t left = give_up_ns - MonotonicNs();
      if (left <= 0) return;
      slice = std::min(slice, left);
    }
    SleepInKernel(slice);
  }
  while (!vanished_ && !StopRequested()) {
    if (tcdrain(fd_) == 0) return;
    if (errno != EINTR) {
      NoteFailure(errno);
      return;
    }
  }
}

int32_t SerialDevice::InputQueued() {
  if (fd_ < 0 || vanished_) return 0;
  int count = 0;
  if (RetryOnEintr([&] { return ioctl(fd_, FIONREAD, &count); }) != 0) {
    NoteFailure(errno);
    return 0;
  }
  return count;
}

int32_t SerialDevice::OutputQueued() {
  if (fd_ < 0 || vanished_) return 0;
  int count = 0;
  if (RetryOnEintr([&] { return ioctl(fd_, TIOCOUTQ, &count); }) != 0) {
    NoteFailure(errno);
    return 0;
  }
  return count;
}

}  // namespace telclock::platform
