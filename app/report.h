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
  std::string note;       // a remark that does not change the outcome ("no raised priority")
  bool clock_set = false;
  int64_t step_ns = 0;    // the clock's step when it was set: new reading minus old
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
// Notes a device's refusal as the cause: DeviceReason(path, errno_value),
// with the errno kept beside it.
void ReportDeviceRefusal(std::string_view path, int errno_value);
// "<path>: <strerror(errno_value)>", the usual form of a system's refusal.
std::string DeviceReason(std::string_view path, int errno_value);

// The clock's step in words, to the millisecond: "3:17:42.008 slow",
// "0.008 s fast", "2 days 0:00:01.500 slow"; "right to the millisecond".
std::string StepWords(int64_t step_ns);

// The report line of a run that ended with `status`, without its newline:
// "<program>: clock set, it was <step> (time line "<line>", <device>)" when
// the clock was set and the status is 0, else "<program>: <outcome>: <cause>
// (<device>)", the cause and the device left out where there is none or the
// cause names the device already; a note follows after "; ". Bytes that are not printable ASCII are
// written as \xHH, so the line is always one line of plain text.
std::string ReportLine(std::string_view program, const RunReport& report, int status);

}  // namespace telclock
