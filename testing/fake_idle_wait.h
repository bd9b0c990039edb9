// An IdleWait for unit tests: it never sleeps. A wait moves the test's
// ManualTimeSource on by the time asked for (nothing when a stop is already
// requested, as the real wait returns at once then), and is counted.
#pragma once

#include <algorithm>
#include <cstdint>

#include "app/idle_wait.h"
#include "app/stop.h"
#include "testing/manual_time_source.h"

namespace telclock::testing {

class ClockMovingWait : public IdleWait {
 public:
  explicit ClockMovingWait(ManualTimeSource& source) : source_(source) {}

  void WaitForInput(int64_t most_ns) override {
    ++input_waits_;
    Move(most_ns);
  }
  void Sleep(int64_t most_ns) override {
    ++sleeps_;
    Move(most_ns);
  }

  int input_waits() const { return input_waits_; }
  int sleeps() const { return sleeps_; }
  // The longest time a wait was asked for.
  int64_t longest_ns() const { return longest_ns_; }

 private:
  void Move(int64_t most_ns) {
    longest_ns_ = std::max(longest_ns_, most_ns);
    if (!StopRequested() && most_ns > 0) source_.Advance(most_ns);
  }

  ManualTimeSource& source_;
  int input_waits_ = 0;
  int sleeps_ = 0;
  int64_t longest_ns_ = 0;
};

}  // namespace telclock::testing
