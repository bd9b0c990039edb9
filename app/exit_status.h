// How a run ends, as its exit status: the one table of them. The README and
// both manual pages list it under "Exit status".
#pragma once

namespace telclock::exit_status {

constexpr int kClockSet = 0;          // the clock was set
constexpr int kTextShown = 0;         // the usage text (or the version) was shown, nothing done
constexpr int kInternalFailure = 1;   // an unexpected failure of the program itself
constexpr int kCommandLine = 2;       // an illegal COM port, an unknown or malformed option
constexpr int kNoModemResponse = 10;  // "No response from modem"
constexpr int kNoConnection = 11;     // "No connection"
constexpr int kNoTimeData = 12;       // "Connection error - no time data received"
// An end through the error trap exits with its error code itself (5, 6, 7, 57,
// 68, 69, 70, 75), the number the screen shows. TELCLKFD's bring-up failure
// exits with err::kDeviceUnavailable (68), or err::kPermissionDenied (70) when
// its driver was refused permission to use the device.

// A stop signal: 128 plus its number, as a shell reports a process it ended.
constexpr int ForSignal(int signal) { return 128 + signal; }

}  // namespace telclock::exit_status
