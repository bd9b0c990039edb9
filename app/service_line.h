// The forms of a time service's line: the programs' own time code
// ("MJD DDD HHMMSS UTC" and its `*`, on one line or two), the US institute's
// computer time service (ACTS, 50 characters ending in its on-time mark) and
// the European telephone time code (78 characters ending in its mark). Each
// is told apart by its shape, and an ACTS or European line becomes the
// programs' own time code of the same UTC second, so that the one conversion
// of that code, with the hour difference and its refusals, sets the clock
// from every form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telclock {

enum class LineForm { kDesign, kActs, kEuropean };

// "ACTS", "European code"; the programs' own form has no name of its own.
std::string_view LineFormName(LineForm form);

// A leap second that the line announces.
struct LeapNotice {
  int direction = 0;  // +1 a second added, -1 one dropped, 0 none announced
  int month = 0;      // the month at whose end it falls, 1-12; 0 where the line does not say
  bool this_month = false;  // it falls at the end of the line's own UTC month
};

// What a time line says, read by its form.
struct ServiceLine {
  LineForm form = LineForm::kDesign;
  // Why the line cannot set the clock ("the date 27-01-04 disagrees with its
  // MJD 61408"); nothing for a line that goes on to the conversion.
  std::optional<std::string> refusal;
  // The text for the time code's conversion: the line itself for the
  // programs' own form, "MJD DDD HHMMSS UTC" of the line's UTC second for
  // the others.
  std::string time_code;
  char mark = '*';  // the on-time mark that ends the line: `*`, or `#` (a delay measured)
  // ACTS: the advance msADV in tenths of a millisecond; European: the
  // signal delay the service allows for, in tenths of a millisecond (it
  // states whole ones). Nothing for the programs' own form.
  std::optional<int> advance_tenths_ms;
  std::optional<int> dut1_tenths;  // DUT1 = UT1 - UTC in tenths of a second
  LeapNotice leap;
  char repeated_hour = 0;  // European: 'A' or 'B' in the first or second of a repeated hour
};

// The time line as the second mark wait returned it (its mark and carriage
// return at the end), read as `forced` where the user named the form, else
// by the shape of its last line: 50 characters ending in `*` or `#` is
// ACTS, 78 is the European code, anything else the programs' own form (the
// whole text), which goes on to the
// conversion unchanged (that conversion does not check it: it refuses what
// the clock refuses). A line of ACTS's or the European code's shape is
// checked field by field (a line that ends in a good one of either, after
// noise, is that one); a garbled one, a date that disagrees with its MJD,
// or the leap second 23:59:60 itself is refused. So is a line ending in `#`
// that is of neither of those shapes: only they carry that mark.
ServiceLine ReadServiceLine(std::string_view time_line, std::optional<LineForm> forced);

// The form that a line so far (no carriage return in it, its last
// character just taken) has by its shape: ACTS or the European code where it
// ends in `*` or `#` at their length, or in a good line of theirs after
// noise; else the programs' own.
LineForm FormOfShape(std::string_view line);

// The report's words for what the line says beyond its time, ", "-joined,
// or empty for the programs' own form: "ACTS, mark #, advance 45.0 ms,
// DUT1 +0.1 s", "European code, mark *, delay 50 ms, DUT1 +0.4 s, leap
// second added at the end of this month".
std::string ServiceLineWords(const ServiceLine& line);

}  // namespace telclock
