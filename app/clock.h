// The date and time of day as the run sees them: local time, UTC plus the
// run's hour difference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telclock {

// One reading of the clock that the run sets (UTC, nanoseconds since the
// epoch) and, taken with it, of the monotonic clock.
struct ClockReading {
  int64_t utc_ns = 0;
  int64_t monotonic_ns = 0;
};

// The instants of a run and the relative step of the exact setting: the
// monotonic clock, which no step of the time of day moves, the clock read
// together with it, and one step of the clock by an offset, so that nothing
// that passes between the reading and the step counts.
class InstantClock {
 public:
  virtual ~InstantClock() = default;

  virtual int64_t MonotonicNs() = 0;
  virtual ClockReading ReadWithMonotonic() = 0;
  // Moves the clock by `offset_ns` (negative: back) in one step. A refusal
  // is raised (RaiseError: 70 without the right, 75 for the clock file, 5
  // for a time the clock cannot count) with the clock unchanged; returns
  // whether the clock was stepped.
  virtual bool StepBy(int64_t offset_ns) = 0;
};

class Clock : public InstantClock {
 public:

  // Fixes the hours that local time lies ahead of UTC (negative: behind)
  // for the rest of the run. Called once, before the first reading; until
  // then the clock reads UTC.
  virtual void UseDifference(int hours) = 0;
  // Makes sure, before anything depends on it, that the time and the date
  // can be set at the end: returns when they can, else raises the code that
  // the setting would meet (RaiseError) with the clock unchanged.
  virtual void CheckSettable() = 0;

  // Seconds since local midnight with hundredths, ((h*60+m)*60+s)*100+c over
  // 100 as a 32-bit float: 0 to 86399.99. The hot path of every polling loop.
  virtual float SecondsSinceMidnight() = 0;
  // The local date as MM-DD-YYYY.
  virtual std::string DateText() = 0;
  // The local time as HH:MM:SS, rounded to the nearest second.
  virtual std::string TimeText() = 0;
  // Set the time of day / the date from a text; a refused text is
  // RaiseError(err::kIllegalFunctionCall) with the clock unchanged.
  virtual void SetTime(std::string_view text) = 0;
  virtual void SetDate(std::string_view text) = 0;
  // The time and then the date in one step of the clock (one change, never
  // the time alone and then the date): the clock reads the date and the
  // time texts, the hundredths 0. The checks and refusals are SetTime's and
  // then SetDate's, in that order: a refused time text is error 5 with the
  // clock unchanged; a refused date text sets the time alone and then is
  // error 5.
  virtual void SetTimeAndDate(std::string_view time_text, std::string_view date_text) = 0;
};

}  // namespace telclock
