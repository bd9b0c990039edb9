/*
 * Hands each timing mark to an NTP daemon as a pair of time stamps in a segment of shared memory.
 * Deliver runs Check first, so a caller need not have attached beforehand; on a refusal its code
 * comes back and nothing is written. The first Check to succeed keeps the address in segment_,
 * which later calls reuse and the destructor detaches. Refusals pass through Refuse, which leaves
 * the cause and the errno in the report.
 */
#include "platform/ntp_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "app/errors.h"
#include "app/report.h"

namespace telclock::platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerUs = 1'000;
constexpr int kUnknownPrecision = -10;
constexpr int kFinestPrecision = -20;

// The layout the daemons read on this machine's 64-bit Linux ABI.
static_assert(sizeof(ShmTime) == 96);
static_assert(offsetof(ShmTime, receiveTimeStampSec) == 24);
static_assert(offsetof(ShmTime, valid) == 48);
static_assert(offsetof(ShmTime, clockTimeStampNSec) == 52);

struct Stamp {
  time_t seconds;
  int us;
  unsigned ns;
};

// Division rounds toward zero, so a time before 1970 borrows a second to keep the rest within 0 to
// 999,999,999: -1 ns becomes second -1 with 999,999,999 ns and 999,999 us.
Stamp StampOf(int64_t ns) {
  int64_t seconds = ns / kNsPerSecond;
  int64_t rest = ns % kNsPerSecond;
  if (rest < 0) {
    rest += kNsPerSecond;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<int>(rest / kNsPerUs),
          static_cast<unsigned>(rest)};
}

}  // namespace

int ShmPrecision(int64_t bracket_ns) {
  if (bracket_ns <= 0) return kUnknownPrecision;
  int precision = kFinestPrecision;
  // 2^-20 s is 953.67 ns; each step doubles it.
  double step_ns = 1e9 / (1 << 20);
  // A bracket of 1,000,000 ns is above the step of 976,562.5 ns and stops at 1,953,125 ns, which
  // gives -9; one of 3 s ends at 0 by the first condition.
  while (precision < 0 && step_ns < static_cast<double>(bracket_ns)) {
    ++precision;
    step_ns *= 2;
  }
  return precision;
}

void WriteShmSample(ShmTime& segment, const MarkSample& sample) {
  const Stamp clock = StampOf(sample.system_ns + sample.offset_ns);
  const Stamp receive = StampOf(sample.system_ns);
  segment.valid = 0;
  segment.mode = 1;
  segment.count = segment.count + 1;
  // The fences hold the plain field writes between the two counts; without them a reader could
  // find equal counts around a half-written sample.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  segment.clockTimeStampSec = clock.seconds;
  segment.clockTimeStampUSec = clock.us;
  segment.clockTimeStampNSec = clock.ns;
  segment.receiveTimeStampSec = receive.seconds;
  segment.receiveTimeStampUSec = receive.us;
  segment.receiveTimeStampNSec = receive.ns;
  segment.leap = sample.leap;
  segment.precision = ShmPrecision(sample.bracket_ns);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  segment.count = segment.count + 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  segment.valid = 1;
}

NtpShmSegment::NtpShmSegment(int unit) : unit_(unit) {}

NtpShmSegment::~NtpShmSegment() {
  if (segment_ != nullptr) shmdt(segment_);
}

std::string NtpShmSegment::Name() const {
  return "the NTP shared memory of unit " + std::to_string(unit_);
}

int NtpShmSegment::Refuse(int code, std::string cause, int errno_value) {
  ReportCause(cause);
  Report().cause_errno = errno_value;
  return code;
}

int NtpShmSegment::Check() {
  if (segment_ != nullptr) return 0;
  if (unit_ < 0 || unit_ > kMostShmUnit)
    return Refuse(err::kDeviceUnavailable, Name() + ": no such unit", 0);
  const int id = shmget(kShmKeyBase + unit_, sizeof(ShmTime), 0);
  if (id < 0) {
    // Kept at once, as the calls that build the message may change errno.
    const int failure = errno;
    if (failure == EACCES || failure == EPERM)
      return Refuse(err::kPermissionDenied, DeviceReason(Name(), failure), failure);
    if (failure == EINVAL)
      return Refuse(err::kDeviceUnavailable,
                    Name() + ": the segment is smaller than a sample", failure);
    return Refuse(err::kDeviceUnavailable,
                  DeviceReason(Name(), failure) + " (no NTP daemon has made it)", failure);
  }
  // Without SHM_RDONLY this asks for reading and writing, so a segment the user may only read is
  // refused here.
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    const int failure = errno;
    return Refuse(failure == EACCES || failure == EPERM ? err::kPermissionDenied
                                                        : err::kDeviceUnavailable,
                  DeviceReason(Name(), failure), failure);
  }
  // Attached now, the segment counts this process too: a daemon that reads
  // it makes two.
  shmid_ds status{};
  if (shmctl(id, IPC_STAT, &status) == 0 && status.shm_nattch < 2) {
    // Detached before the refusal, with segment_ still null, so that a later Check starts afresh
    // and can succeed once a daemon has attached.
    shmdt(address);
    return Refuse(err::kDeviceUnavailable,
                  Name() + ": no NTP daemon has the segment attached", 0);
  }
  segment_ = static_cast<ShmTime*>(address);
  return 0;
}

int NtpShmSegment::Deliver(const MarkSample& sample) {
  if (const int code = Check(); code != 0) return code;
  WriteShmSample(*segment_, sample);
  return 0;
}

}  // namespace telclock::platform
