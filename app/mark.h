// A time mark as the run took it off the link: the passes that took its `*`
// and the line end after it, the clock read with the monotonic clock at the
// `*`, and the instant with the bracket that the passes vouch for. One offset
// turns a mark and the second it stands for into the clock's step.
#pragma once

#include <cstdint>
#include <string>

#include "app/clock.h"

namespace telclock {

// One character at the link's 1200 bit/s, 8N1: ten bits.
inline constexpr int64_t kCharacterNs = 8'333'333;

// The longest a time line's line end may follow its `*`, and the longest the
// run may be held off its passes around them (twelve characters at
// 1200 bit/s; an honest line end comes one character, 8.33 ms, after it).
inline constexpr int64_t kMostMarkLatenessNs = 100'000'000;

// The widest bracket the exact mode sets the clock by: its promise, a
// setting within 1 ms of the mark. The instant taken is the bracket's late
// end, so a setting by a mark within it is off by less than that.
inline constexpr int64_t kMostExactBoundNs = 1'000'000;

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
  // How many characters after the `*` its line end came: 1 right after it,
  // more with blanks between.
  int line_end_chars = 1;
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

// Works out the mark's instant and bracket from its passes, on the line's
// own timing: the line end follows its `*` by line_end_chars characters
// (kCharacterNs each), back to back as at 1200 bit/s. The `*` arrived after the last look that
// found the link empty before it, and not after it was taken; the line end
// arrived after the last look that found the link empty before it, and not
// after it was taken, so the `*` came those characters before within those
// bounds too. The instant is the latest moment both allow (the `*`'s stamp,
// or the line end's less its characters where that is earlier: a `*` stamped
// late shortens its gap to the line end by as much), the earliest the
// latest moment at which a look showed that neither had come yet. A `*`
// taken together with what followed it was stamped at least a character
// late, and passes that contradict each other (a burst of the `*` and its
// line end) leave the bracket a character wide: neither vouches for the
// instant then. Without a look that found the link empty before the `*`,
// nothing bounds it from below.
void BracketMark(Mark& mark);

// Why the mark may not set the clock, in the report line's words; empty
// when it may. It must have been taken fresh: a look of its own wait found
// the link empty before the `*` (else the `*` may have waited there since
// before the wait), the run was held off its passes around it for no longer
// than kMostMarkLatenessNs, and its line end came within that of it. In the
// exact mode its bracket must also lie within kMostExactBoundNs.
std::string MarkRefusal(const Mark& mark, bool exact);

// Why the design's setting, at the monotonic instant `setting_ns`, may not
// go by the mark, in the report line's words; empty when it may. That
// setting makes the clock read the mark's second at its own moment, so the
// run must not have been held between the mark's line end and that moment
// (its echo, the hang-up, a stop) for longer than kMostMarkLatenessNs.
std::string SettingRefusal(const Mark& mark, int64_t setting_ns);

// The clock's reading at the mark's instant.
int64_t ClockAtMarkNs(const Mark& mark);

// The offset that makes the clock read `utc_second_ns` + `delay_ns` at the
// mark's instant: the time code's second (UTC, nanoseconds since the epoch)
// plus the link's known delay, minus the clock's reading at that instant.
// Stepping the clock by it (InstantClock::StepBy) sets it whatever has
// passed since the mark.
int64_t MarkOffsetNs(const Mark& mark, int64_t utc_second_ns, int64_t delay_ns);

}  // namespace telclock
