// A TimeSource for unit tests: it stands still until the test moves it, or
// moves by a fixed step at every read, so that a 45 s wait runs in microseconds.
#pragma once

#include <cstdint>

#include "app/local_clock.h"

namespace telclock::testing {

class ManualTimeSource : public TimeSource {
 public:
  explicit ManualTimeSource(int64_t start_ns = 0) : now_ns_(start_ns) {}

  int64_t NowNs() override {
    int64_t now = now_ns_;
    now_ns_ += step_ns_;
    elapsed_ns_ += step_ns_;
    ++reads_;
    return now;
  }
  // The monotonic clock is the time the source has moved on by.
  int64_t MonotonicNs() override { return elapsed_ns_; }
  ClockReading ReadWithMonotonic() override {
    const int64_t monotonic = elapsed_ns_;
    return {NowNs(), monotonic};
  }
  int Set(int64_t ns) override {
    if (refuse_with_ != 0) return refuse_with_;
    now_ns_ = ns;
    ++sets_;
    return 0;
  }
  int Step(int64_t offset_ns) override {
    if (refuse_with_ != 0) return refuse_with_;
    now_ns_ += offset_ns;
    ++sets_;
    ++steps_;
    return 0;
  }

  int CheckSettable() override { return refuse_check_with_; }

  void Advance(int64_t ns) {
    now_ns_ += ns;
    elapsed_ns_ += ns;
  }
  void SetStep(int64_t ns) { step_ns_ = ns; }
  void RefuseSetsWith(int code) { refuse_with_ = code; }
  // Makes CheckSettable answer `code` (0: settable).
  void RefuseCheckWith(int code) { refuse_check_with_ = code; }
  int64_t now_ns() const { return now_ns_; }
  // The time it has moved on by (steps and Advance), which a Set does not
  // change: the test's monotonic clock.
  int64_t elapsed_ns() const { return elapsed_ns_; }
  int reads() const { return reads_; }
  // The changes of the clock, by Set or by Step; and those by Step.
  int sets() const { return sets_; }
  int steps() const { return steps_; }

 private:
  int64_t now_ns_;
  int64_t step_ns_ = 0;
  int64_t elapsed_ns_ = 0;
  int refuse_with_ = 0;
  int refuse_check_with_ = 0;
  int reads_ = 0;
  int sets_ = 0;
  int steps_ = 0;
};

// Nanoseconds since the epoch of a UTC calendar time.
int64_t UtcNs(int year, int month, int day, int hour, int minute, int second, int hundredths = 0);

// Nanoseconds since the epoch of noon UTC on 1 March 2024, the local time of
// a run at the difference +0: a start far from midnight, so that no wait of a
// run comes near it.
int64_t LocalNoonNs();

}  // namespace telclock::testing
