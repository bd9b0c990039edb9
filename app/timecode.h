// The time service's line to the clock: numbers from texts, and the setting of
// the time and date from one time-code line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/mark.h"

namespace telclock {

class Clock;
class Console;
class Transport;
struct Deliverable;
struct Settings;

// The numeric value of a text: blanks, tabs, LF and CR skipped anywhere; sign;
// digits with a decimal point; exponent E or D in either case; stops at the
// first other character; no digits gives 0.
double TextToNumber(std::string_view text);
// TextToNumber rounded to the nearest integer (halves to even) as a signed
// 16-bit integer; a value that does not fit is RaiseError(err::kOverflow).
int16_t TextToInteger(std::string_view text);
// The decimal text of value with n zeros in front, cut to its last n characters.
std::string PadDigits(int16_t value, int n);

// The hours that the setting adds to the time code's UTC hour for the
// difference text (the `diff` of Settings), when they lie within -47..+47;
// 0 otherwise (the setting refuses every such time), a value too large for 16 bits included (the setting refuses
// that one with error 6). The clock's local time is UTC plus these hours.
int ClockDifferenceHours(std::string_view diff);

// The exact mode (--exact): the clock is stepped so that it read the time
// code's second, plus the link's known delay, at the instant of the mark
// that ended the time line (MarkOffsetNs).
struct ExactSetting {
  Mark mark;
  int64_t delay_ns = 0;  // --delay
};

// The second that a time line names, read as the setting reads it: the
// local time and date texts it gives at the run's difference, and the UTC
// instant (nanoseconds since the epoch) at which the clock would read them.
struct TimeCodeSecond {
  std::string time_text;
  std::string date_text;
  int64_t utc_ns = 0;
};
// Reads the time line's second without touching the clock or raising
// anything: 0, or the code that the setting would end with (6 for a number
// that overflows, 5 for a time or date text that the clock refuses).
int ReadTimeCodeSecond(std::string_view time_line, const Settings& settings,
                       TimeCodeSecond& second);

// The end of a run that measured the clock and set nothing (--query, the
// marks handed to an NTP daemon): the setting's block with the clock's own
// time and date as Old and the service's as New (the clock's reading plus
// `offset_ns`), then `notice` in light cyan on the window's last row. A
// telclock-like deliverable closes the link first, as for the setting.
void ShowClockNotSet(int64_t offset_ns, std::string_view notice, const Settings& settings,
                     const Deliverable& deliverable, Clock& clock, Console& console,
                     Transport& transport);

// Sets the clock's time and date, in one relative step of the clock from
// one reading of it, from the time line and the hour difference, and writes
// the old and new values in the scrolling window. A telclock-like
// deliverable closes the link first. Without `exact` the clock reads the
// time code's second (the hundredths 0) at that reading; with it, that
// second at the mark's instant plus the delay. Without `exact`, given the
// time line's `line_mark`, the setting returns false, with the clock
// untouched and the cause noted, when its reading comes more than
// kMostMarkLatenessNs after the mark's line end (a run stopped, or its echo
// or hang-up held, would set the clock that much late).
bool SetClockFromTimeLine(std::string_view time_line, const Settings& settings,
                          const Deliverable& deliverable, Clock& clock,
                          Console& console, Transport& transport,
                          const ExactSetting* exact = nullptr,
                          const Mark* line_mark = nullptr);

}  // namespace telclock
