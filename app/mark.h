// A time mark as the run took it off the link: the passes that took its `*`
// and the line end after it, the clock read with the monotonic clock at the
// `*`, and the instant with the bracket that the passes vouch for. One offset
// turns a mark and the second it stands for into the clock's step.
#pragma once

#include <cstdint>

#include "app/clock.h"

namespace telclock {

// One character at the link's 1200 bit/s, 8N1: ten bits.
inline constexpr int64_t kCharacterNs = 8'333'333;

// The longest a time line's line end may follow its `*`, and the longest the
// run may be held off its passes around them (twelve characters at
// 1200 bit/s; an honest line end comes one character, 8.33 ms, after it).
inline constexpr int64_t kMostMarkLatenessNs = 100'000'000;

// How one character of a mark came off the link, on the monotonic clock.
struct MarkPass {
  // Read right after the read that took the character.
  int64_t taken_ns = 0;
  // The latest look of the same wait, before the character was taken, that
  // found the link empty, read just before that look: the character arrived
  // after it. -1 when no look of the wait found the link empty before it.
  int64_t empty_before_ns = -1;
  // The first look after the character was taken found more already waiting.
  bool more_waiting = false;
};

// A `*` mark and its line end, as a mark wait took them.
struct Mark {
  // The clock and the monotonic clock, read together right after the read
  // that took the `*`. The clock read reading.utc_ns + (t - reading.monotonic_ns)
  // at any monotonic instant t near it.
  ClockReading reading;
  MarkPass star;
  MarkPass line_end;
  // The longest gap between two passes from the `*` to its line end.
  int64_t longest_gap_ns = 0;
  // The instant (monotonic) at which the run takes the `*` to have arrived,
  // and the earliest it can have arrived: the `*` came within
  // [earliest_ns, instant_ns]. Set by BracketMark.
  int64_t instant_ns = 0;
  int64_t earliest_ns = 0;

  // How far the true arrival may lie before the instant taken.
  int64_t BoundNs() const { return instant_ns - earliest_ns; }
};

// Works out the mark's instant and bracket from its passes.
void BracketMark(Mark& mark);

// The clock's reading at the mark's instant.
int64_t ClockAtMarkNs(const Mark& mark);

// The offset that makes the clock read `utc_second_ns` + `delay_ns` at the
// mark's instant: the time code's second (UTC, nanoseconds since the epoch)
// plus the link's known delay, minus the clock's reading at that instant.
// Stepping the clock by it (InstantClock::StepBy) sets it whatever has
// passed since the mark.
int64_t MarkOffsetNs(const Mark& mark, int64_t utc_second_ns, int64_t delay_ns);

}  // namespace telclock
