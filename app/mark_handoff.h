// The marks handed to an NTP daemon, as the samples of one of its reference
// clocks, in place of setting the clock: the daemon disciplines the clock and
// serves the time to the network.
#pragma once

#include <cstdint>
#include <string>

namespace telclock {

struct LeapNotice;

// One mark as a reference clock's sample.
struct MarkSample {
  // The system clock's reading (CLOCK_REALTIME, ns since 1970) at the mark's
  // instant.
  int64_t system_ns = 0;
  // The service's time at that instant minus `system_ns`.
  int64_t offset_ns = 0;
  // The leap second the time line announces for the end of the current UTC
  // day: 0 none, 1 a second inserted, 2 a second deleted.
  int leap = 0;
  // How far the mark's instant may lie from `system_ns`, either way; 0 when
  // it is not known.
  int64_t bracket_ns = 0;
};

// The leap second of a sample whose second is `utc_ns` (UTC, ns since 1970):
// 1 a second added, 2 one dropped, at the end of that UTC day. The services
// announce it for the end of the month, so a sample says it on the month's
// last day alone; 0 on every other day and when none is announced.
int SampleLeap(const LeapNotice& notice, int64_t utc_ns);

// Where the marks go. Both calls return 0, or the numbered error code
// (err::kDeviceUnavailable when nothing takes the samples there,
// err::kPermissionDenied when the run may not hand them) with its cause
// noted for the report line (ReportCause).
class MarkHandoff {
 public:
  virtual ~MarkHandoff() = default;
  // The daemon's end in words, for the report line ("chronyd's socket
  // /run/chrony.telclock.sock").
  virtual std::string Name() const = 0;
  // Before the call: makes sure that a daemon takes the samples, and holds
  // what the deliveries need for the rest of the run.
  virtual int Check() = 0;
  // Hands one sample to the daemon, without waiting for it.
  virtual int Deliver(const MarkSample& sample) = 0;
};

}  // namespace telclock
