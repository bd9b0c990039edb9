// The NTP shared-memory reference clock (ntpd's and NTPsec's SHM driver,
// chronyd's refclock SHM): a System V segment per unit, which the daemon
// makes and reads, and into which each mark is written by the mode-1
// protocol.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>

#include "app/mark_handoff.h"

namespace telclock::platform {

// The segment's layout, as the daemons declare it.
struct ShmTime {
  int mode;  // 1: the writer counts `count` up before and after its fields
  volatile int count;
  time_t clockTimeStampSec;  // the true time
  int clockTimeStampUSec;
  time_t receiveTimeStampSec;  // the system clock's reading at the same instant
  int receiveTimeStampUSec;
  int leap;       // 0 none, 1 a second inserted, 2 a second deleted
  int precision;  // the sample's precision as a power of two seconds
  int nsamples;
  volatile int valid;
  unsigned clockTimeStampNSec;
  unsigned receiveTimeStampNSec;
  int dummy[8];
};

// The key of unit `unit`: "NTP0" plus the unit.
inline constexpr int kShmKeyBase = 0x4E545030;
inline constexpr int kMostShmUnit = 255;

// The precision that a mark's bracket gives: the power of two seconds at or
// above it, from -20 (about a microsecond) to 0; -10 (about a millisecond)
// when the bracket is not known.
int ShmPrecision(int64_t bracket_ns);

// Writes `sample` into the segment by the mode-1 protocol: `valid` cleared,
// `count` up, the fields, `count` up, `valid` set.
void WriteShmSample(ShmTime& segment, const MarkSample& sample);

class NtpShmSegment final : public MarkHandoff {
 public:
  explicit NtpShmSegment(int unit);
  ~NtpShmSegment() override;
  NtpShmSegment(const NtpShmSegment&) = delete;
  NtpShmSegment& operator=(const NtpShmSegment&) = delete;

  std::string Name() const override;
  // Attaches the daemon's segment for writing and keeps it attached: no
  // segment of the unit, one too small for the layout, or one that no other
  // process holds attached (no daemon reads it) is err::kDeviceUnavailable;
  // no right to write it is err::kPermissionDenied. The segment is never
  // made here: it is the daemon's.
  int Check() override;
  int Deliver(const MarkSample& sample) override;

 private:
  int Refuse(int code, std::string cause, int errno_value);

  int unit_;
  ShmTime* segment_ = nullptr;
};

}  // namespace telclock::platform
