/*
 * Joins the kernel clock's seconds and nanoseconds into one count.
 */
#include "platform/monotonic.h"

#include <ctime>

namespace telclock::platform {

// Seconds widen to 64 bits before multiplying; 2 s and 5 ns give 2'000'000'005.
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace telclock::platform
