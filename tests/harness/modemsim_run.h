// The modem simulator: a modemsim run, its log, and the MARK lines in it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/environment.h"
#include "tests/harness/files.h"

namespace telclock::e2e {

struct ModemSimLogLine {
  double time = 0;  // epoch seconds
  std::string kind;
  std::string payload;
};

// A MARK line of modemsim's log: the instant its `*` went out and the time
// line that the mark ends.
struct ModemSimMark {
  double at = 0;                     // epoch seconds
  std::string fields;                // "MJD DDD HHMMSS", as the time line begins
  std::chrono::sys_seconds utc{};    // the UTC second the line names
};
std::optional<ModemSimMark> ParseModemSimMark(const ModemSimLogLine& line);

// Starts modemsim with a scenario and extra arguments, its link and log in a
// fresh temporary folder, and waits until the link is there. The destructor
// stops it.
class ModemSimRun {
 public:
  explicit ModemSimRun(std::string scenario = "normal", std::vector<std::string> extra_args = {});
  ~ModemSimRun();
  ModemSimRun(const ModemSimRun&) = delete;
  ModemSimRun& operator=(const ModemSimRun&) = delete;

  // True once the link appeared (the constructor fails the test otherwise).
  bool Ready() const { return ready_; }
  // The symbolic link to the simulated modem's device.
  const std::string& Path() const { return link_; }
  const std::string& LogPath() const { return log_; }
  std::vector<ModemSimLogLine> Log() const;
  // Waits until the log holds a line of the kind.
  bool WaitForLog(std::string_view kind, Duration timeout) const;
  // What modemsim wrote on standard error.
  std::string Errors() const;
  int Wait(Duration timeout);
  // SIGTERM, then Wait.
  int Stop(Duration timeout = Duration(5000));
  pid_t Pid() const { return pid_; }

  // Takes a hold of modemsim's side of the device (the pseudo-terminal's
  // master, through pidfd_getfd), so that the device and its settings
  // outlive modemsim, which ends when the program hangs up. Not for a
  // scenario in which the modem vanishes: the hold would keep the device
  // there. The test fails when the hold cannot be taken.
  bool HoldDevice();
  // The device's settings as the program's side sees them; nothing without
  // the hold.
  std::optional<termios> DeviceSettings() const;

 private:
  TempDir dir_;
  std::string link_;
  std::string log_;
  std::string errors_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool timed_out_ = false;
  bool ready_ = false;
  int held_master_ = -1;
};

}  // namespace telclock::e2e
