/*
 * Holds the one pointer that TracePause and TraceWait test.
 */
#include "app/trace_notes.h"

namespace telclock {

// Constant-initialized, so already null before any dynamic initializer runs.
TraceNotes* g_trace_notes = nullptr;

}  // namespace telclock
