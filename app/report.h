// What the run's closing report line tells: the facts of the run, noted by
// whichever layer learns them as the run goes. The program's entry reads them
// once the run has ended and writes the one report line on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telclock {

struct RunReport {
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

}  // namespace telclock
