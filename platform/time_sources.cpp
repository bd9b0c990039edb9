#include "platform/time_sources.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "app/errors.h"
#include "app/report.h"
#include "platform/clock_file.h"
#include "platform/environment.h"
#include "platform/monotonic.h"

namespace telclock::platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

constexpr std::string_view kNoClockRight = "cannot set the system clock: needs root or CAP_SYS_TIME";

// A refusal of the system clock: for want of the right, or any other.
int Refusal(int error) {
  if (error == EPERM || error == EACCES) {
    ReportCause(kNoClockRight);
    return err::kPermissionDenied;
  }
  ReportCause(DeviceReason("the system clock", error));
  return err::kIllegalFunctionCall;
}

}  // namespace

int64_t SystemNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

bool HasCapability(int capability) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return true;
  return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

int64_t SystemTimeSource::NowNs() { return SystemNowNs(); }

int64_t SystemTimeSource::MonotonicNs() { return platform::MonotonicNs(); }

ClockReading SystemTimeSource::ReadWithMonotonic() {
  const int64_t utc = SystemNowNs();
  return {utc, platform::MonotonicNs()};
}

int SystemTimeSource::Set(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += kNsPerSecond;
    --ts.tv_sec;
  }
  if (clock_settime(CLOCK_REALTIME, &ts) == 0) return 0;
  return Refusal(errno);
}

timex StepRequest(int64_t offset_ns) {
  timex tx{};
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  int64_t seconds = offset_ns / kNsPerSecond;
  int64_t nanoseconds = offset_ns % kNsPerSecond;
  if (nanoseconds < 0) {
    nanoseconds += kNsPerSecond;
    --seconds;
  }
  tx.time.tv_sec = static_cast<time_t>(seconds);
  tx.time.tv_usec = static_cast<suseconds_t>(nanoseconds);  // nanoseconds, with ADJ_NANO
  return tx;
}

int SystemTimeSource::Step(int64_t offset_ns) {
  timex tx = StepRequest(offset_ns);
  if (clock_adjtime(CLOCK_REALTIME, &tx) >= 0) return 0;
  return Refusal(errno);
}

int SystemTimeSource::CheckSettable() {
  // The kernel's own check of the right, with nothing to set: refused exactly
  // when a setting would be. A capability in the effective set is not enough
  // (in a user namespace it counts for nothing over the real clock). Where
  // the call itself is missing, the effective set decides. The system call
  // itself: the C library's wrapper reads the time it is given.
  if (syscall(SYS_settimeofday, nullptr, nullptr) == 0) return 0;
  if (errno != EPERM && errno != EACCES && HasCapability(CAP_SYS_TIME)) return 0;
  ReportCause(kNoClockRight);
  return err::kPermissionDenied;
}

std::unique_ptr<TimeSource> TimeSourceFromEnvironment() {
  if (const char* path = CallersSetting("TELCLOCK_CLOCK_FILE")) {
    return std::make_unique<FileTimeSource>(path);
  }
  return std::make_unique<SystemTimeSource>();
}

}  // namespace telclock::platform
