#pragma once

#include <cstdint>

namespace telclock::platform {

// CLOCK_MONOTONIC in nanoseconds: the program's one clock for give-up times
// and waits, which the time of day's steps do not move. Safe in a signal
// handler.
int64_t MonotonicNs();

}  // namespace telclock::platform
