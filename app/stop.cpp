/*
 * Holds the one definition of the pending stop signal's number.
 */
#include "app/stop.h"

namespace telclock {
volatile std::sig_atomic_t g_stop_signal = 0;
}  // namespace telclock
