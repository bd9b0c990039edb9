// A request to stop the run, made by a signal (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) and acted on by the polling loops.
#pragma once

#include <csignal>

namespace telclock {

// The number of the signal that asked the run to stop, or 0.
extern volatile std::sig_atomic_t g_stop_signal;

inline bool StopRequested() { return g_stop_signal != 0; }

// Ends the run for the pending stop request (exit status 128 plus the signal's
// number) when there is one; returns otherwise. Every polling loop calls it.
inline void HonourStopRequest();

}  // namespace telclock

#include "app/errors.h"
#include "app/exit_status.h"

namespace telclock {
inline void HonourStopRequest() {
  if (g_stop_signal != 0) EndRun(exit_status::ForSignal(g_stop_signal));
}
}  // namespace telclock
