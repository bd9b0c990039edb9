// What the run's closing report line tells: the facts of the run, noted by
// whichever layer learns them as the run goes. The program's entry reads them
// once the run has ended and writes the one report line on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telclock {

struct RunReport {
  std::string outcome;    // how the run ended, in words ("no connection", "error 68")
  std::string device;     // the serial device the run used or tried to use
  std::string cause;      // why the run failed, in words ("/dev/ttyS1: No such file or directory")
  int cause_errno = 0;    // the system's errno behind the cause, 0 when there is none
  std::string time_line;  // the time line the clock was set from
  // The time line's service and what it says beyond its time ("ACTS, mark #,
  // advance 31.0 ms, DUT1 +0.1 s, echo calibration took"); empty for the
  // programs' own form.
  std::string service;
  std::string note;       // a remark that does not change the outcome ("no raised priority")
  bool clock_set = false;
  int64_t step_ns = 0;    // the clock's step when it was set: new reading minus old
  int64_t set_utc_ns = 0; // the UTC time the clock was last set to, ns since 1970
  bool exact = false;     // the clock was set in the exact mode (--exact)
  int64_t delay_ns = 0;   // the link's delay that the exact mode added (--delay)
  // --query: the clock was measured against the service and left alone.
  bool queried = false;
  // Where the marks went instead of into the clock ("chronyd's socket
  // /run/chrony.telclock.sock"), each place after "and "; empty when they
  // were not handed on.
  std::string handed_to;
  // A query's or a hand-off's measurement: the service's time minus the
  // clock's at the mark chosen.
  int64_t offset_ns = 0;
  // A call of several marks (--samples): the marks kept and dropped, the
  // spread of the kept marks' offsets, and the one chosen (1 is the first).
  int marks_kept = 0;
  int marks_dropped = 0;
  int64_t marks_spread_ns = 0;
  int mark_chosen = 0;
  // The device hung up (a USB modem unplugged) while the run still waited on it.
  bool device_vanished = false;
  // The time limit, in seconds, of a wait that the midnight wrap ended at once
  // (it began less than that before local midnight); 0 for none.
  float midnight_wrap_seconds = 0.0f;
};

// The current run's report. Empty at the start of every run.
RunReport& Report();
void ResetReport();

// Notes how the run ends, in words; the end paths of the run call it.
void ReportOutcome(std::string_view outcome);
// Notes the device of the run.
void ReportDevice(std::string_view path);
// Notes why the run is about to fail. A later cause replaces an earlier one;
// the error trap clears the cause when it lets the run go on.
void ReportCause(std::string_view cause);
// Notes a remark that does not change the outcome, after any earlier one.
void ReportNote(std::string_view note);
// Notes that the device hung up under the run. Only while the run still waits
// on it: a hang-up once the outcome is decided or the time line is in (a
// modem that drops the line after BUSY, or at the release) is not a cause.
void ReportDeviceVanished();
// Notes that a wait of `seconds` ended at once because the midnight wrap put
// its deadline below the time it began at.
void ReportMidnightWrap(float seconds);
// Notes a device's refusal as the cause: DeviceReason(path, errno_value),
// with the errno kept beside it.
void ReportDeviceRefusal(std::string_view path, int errno_value);
// "<path>: <strerror(errno_value)>", the usual form of a system's refusal.
std::string DeviceReason(std::string_view path, int errno_value);

// The text with every byte that is not printable ASCII written as \xHH: how
// the report line (and any line on standard error) writes what came from
// outside, so that it stays one line of plain text.
std::string PlainText(std::string_view text);

// The clock's step in words, to the millisecond: "3:17:42.008 slow",
// "0.008 s fast", "2 days 0:00:01.500 slow"; "right to the millisecond".
std::string StepWords(int64_t step_ns);

// The step as a signed number of seconds, "+11861.992", "-0.008": to the
// millisecond, or to the microsecond ("+0.000125") when `micro`.
std::string StepSeconds(int64_t step_ns, bool micro);

// A UTC time as "2026-12-26 03:15:42" (date and time apart) or, with `iso`,
// "2026-12-26T03:15:42Z"; the sub-seconds ("03:15:42.008123", to the
// microsecond) only when `micro`.
std::string UtcText(int64_t utc_ns, bool iso, bool micro = false);

// True when $JOURNAL_STREAM ("<device>:<inode>", in decimal) names the file
// with these numbers: standard error is the journal, which stamps its lines.
bool NamesStream(std::string_view journal_stream, uint64_t device, uint64_t inode);

// The report line of a run that ended with `status`, without its newline.
// A query: "<program>: clock not set (query): it is <offset in words> of the
// service, offset <+seconds> s" (the service minus the clock); marks handed
// on: "<program>: clock not set, <n> marks handed to <where>: it is ...". A
// call of several marks adds "; <n> marks, <k> dropped, spread <ms> ms, the
// <i>th chosen (tightest bracket)" to either and to the set clock's line.
// Otherwise:
// "<program>: clock set to <time> UTC, it was <step>, step <+seconds> s
// (time line "<line>", <device>)" when the clock was set and the status is 0
// ("exact mode" and its delay first in the brackets when it was used, then
// the service's words), else
// "<program>: <outcome>: <cause> (time line "<line>", <device>)", each part
// left out where there is none (the device also when the cause names it;
// the service's words before the time line).
// A device that vanished comes before the cause; a wait cut short by the
// midnight wrap is said after it; a note follows after "; ". Bytes that are
// not printable ASCII are written as \xHH, so the line is always one line of
// plain text.
std::string ReportLine(std::string_view program, const RunReport& report, int status);

}  // namespace telclock
