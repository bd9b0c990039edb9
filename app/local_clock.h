// The Clock of the run: local time at a fixed difference from UTC (the run's
// /D hours, no daylight-saving rule and no TZ) over a TimeSource, with the
// acceptance rules for time and date texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/clock.h"

namespace telclock {

// Where the time comes from and goes to: the system clock, the virtual clock
// file (platform/), or a test's own clock that moves on command. It counts UTC.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Nanoseconds since the epoch, UTC. A source that cannot be read raises its
  // numbered error (RaiseError) and returns the system time.
  virtual int64_t NowNs() = 0;
  // The monotonic clock, in nanoseconds.
  virtual int64_t MonotonicNs() = 0;
  // NowNs and MonotonicNs read together.
  virtual ClockReading ReadWithMonotonic() = 0;
  // Makes NowNs() read `ns` from now on; returns 0, or the error code of the
  // refusal (err::kPermissionDenied, err::kPathFileAccess) with nothing changed.
  virtual int Set(int64_t ns) = 0;
  // Moves NowNs() on by `offset_ns` in one step, whatever passed since the
  // offset was worked out; returns 0 or the refusal's code, as Set.
  virtual int Step(int64_t offset_ns) = 0;
  // Whether a Set could be made, found out without making one: 0, or the code
  // that Set would return, with its cause noted for the run's report.
  virtual int CheckSettable() = 0;
};

// The acceptance rules of Clock::SetTime and Clock::SetDate. The time of
// day that a time text names, in nanoseconds from midnight; the day that a
// date text names, counted from 1 January 1970; nothing for a refused text.
std::optional<int64_t> TimeOfDayNs(std::string_view text);
std::optional<int64_t> DayOfDateText(std::string_view text);

// The clock's texts of a local time (nanoseconds from the local epoch):
// MM-DD-YYYY, and HH:MM:SS rounded to the nearest second (the last second of
// a day stays itself, so that the time never reads 24:00:00).
std::string LocalDateText(int64_t local_ns);
std::string LocalTimeText(int64_t local_ns);

class LocalClock : public Clock {
 public:
  explicit LocalClock(TimeSource& source, int difference_hours = 0);
  int64_t MonotonicNs() override;
  ClockReading ReadWithMonotonic() override;
  bool StepBy(int64_t offset_ns) override;
  void UseDifference(int hours) override;
  void CheckSettable() override;
  float SecondsSinceMidnight() override;
  std::string DateText() override;
  std::string TimeText() override;
  void SetTime(std::string_view text) override;
  void SetDate(std::string_view text) override;
  void SetTimeAndDate(std::string_view time_text, std::string_view date_text) override;

 private:
  // The local time now, in nanoseconds from the local epoch.
  int64_t LocalNowNs();
  // Sets the time of day `in_day_ns` on the local day that goes on; false
  // when it raised the refusal.
  bool SetTimeOfDay(int64_t in_day_ns);
  // Sets the clock to the local time `local_ns`, or raises the refusal (the
  // source's, or error 5 for a time the source cannot count) with nothing
  // changed; false when it raised.
  bool SetLocal(int64_t local_ns);

  TimeSource& source_;
  int64_t difference_ns_ = 0;
};

}  // namespace telclock
