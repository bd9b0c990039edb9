// What the run does between the bytes of the link, for the link's trace
// (--trace): its pauses and the start of each wait. Without a trace nothing
// is installed, and each note is one test of a pointer, outside the passes.
#pragma once

#include <string_view>

namespace telclock {

class TraceNotes {
 public:
  virtual ~TraceNotes() = default;
  // A pause of `seconds` begins.
  virtual void Pause(float seconds) = 0;
  // A wait of at most `seconds` for `target` begins.
  virtual void Wait(std::string_view target, float seconds) = 0;
};

// The notes of the run's trace; null when no trace is written.
extern TraceNotes* g_trace_notes;

inline void TracePause(float seconds) {
  if (g_trace_notes != nullptr) g_trace_notes->Pause(seconds);
}
inline void TraceWait(std::string_view target, float seconds) {
  if (g_trace_notes != nullptr) g_trace_notes->Wait(target, seconds);
}

}  // namespace telclock
