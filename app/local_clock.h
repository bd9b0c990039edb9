// The Clock of the run: local wall-clock time (localtime_r and mktime under
// TZ) over a TimeSource, with the acceptance rules for time and date texts.
#pragma once

#include <cstdint>

#include "app/clock.h"

namespace telclock {

// Where the wall-clock time comes from and goes to: the system clock, the
// virtual clock file (platform/), or a test's own clock that moves on command.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Nanoseconds since the epoch, UTC. A source that cannot be read raises its
  // numbered error (RaiseError) and returns the system time.
  virtual int64_t NowNs() = 0;
  // Makes NowNs() read `ns` from now on; returns 0, or the error code of the
  // refusal (err::kPermissionDenied, err::kPathFileAccess) with nothing changed.
  virtual int Set(int64_t ns) = 0;
};

class LocalClock : public Clock {
 public:
  explicit LocalClock(TimeSource& source);
  float SecondsSinceMidnight() override;
  std::string DateText() override;
  std::string TimeText() override;
  void SetTime(std::string_view text) override;
  void SetDate(std::string_view text) override;
};

}  // namespace telclock
