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

 private:
  // Sets the clock to `ns`, or raises the source's refusal with nothing changed.
  void SetTo(int64_t ns);

  TimeSource& source_;
  // SecondsSinceMidnight's cache: inside [valid_from_ns_, valid_until_ns_) the
  // local wall clock reads 00:00:00 at day_base_ns_ (the UTC offset holds and
  // no midnight is crossed there). Empty until the first reading.
  int64_t day_base_ns_ = 0;
  int64_t valid_from_ns_ = 0;
  int64_t valid_until_ns_ = 0;
};

}  // namespace telclock
