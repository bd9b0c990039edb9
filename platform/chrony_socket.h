// chronyd's SOCK reference clock: one datagram a mark to the Unix datagram
// socket that chronyd listens on (refclock SOCK PATH).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "app/mark_handoff.h"

namespace telclock::platform {

// The datagram chronyd reads, in the machine's own byte order and layout.
struct SockSample {
  timeval tv;     // the system clock's reading at the measurement
  double offset;  // the true time minus `tv`, in seconds
  int pulse;      // 0: the sample carries the whole time, not a pulse
  int leap;       // 0 normal, 1 a second inserted, 2 a second deleted at the day's end
  int pad;
  int magic;      // kSockMagic
};
inline constexpr int kSockMagic = 0x534f434b;  // "SOCK"

// The datagram of one sample. `tv` is the reading to the microsecond below
// it, and the offset takes the nanoseconds that `tv` leaves off, so that
// `tv` plus the offset is the service's time to the nanosecond.
SockSample SockSampleOf(const MarkSample& sample);

class ChronySocket final : public MarkHandoff {
 public:
  explicit ChronySocket(std::string path);
  ~ChronySocket() override;
  ChronySocket(const ChronySocket&) = delete;
  ChronySocket& operator=(const ChronySocket&) = delete;

  std::string Name() const override;
  // Connects to the socket and keeps the connection: no socket there, a
  // file that is not one, or nobody listening (ECONNREFUSED) is
  // err::kDeviceUnavailable; no right to write it (EACCES, EPERM) is
  // err::kPermissionDenied.
  int Check() override;
  // Sends the sample's datagram without blocking; a daemon gone since the
  // check, or a queue that is full, is err::kDeviceUnavailable.
  int Deliver(const MarkSample& sample) override;

 private:
  int Refuse(int errno_value);

  std::string path_;
  int fd_ = -1;
};

}  // namespace telclock::platform
