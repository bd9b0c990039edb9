// The program's error vocabulary: numbered codes, the error trap that receives
// them, and the end of a run.
#pragma once

#include <cstdint>
#include <functional>

namespace telclock {

// Numbered error codes a run can end with (the README lists cause and remedy).
namespace err {
constexpr int16_t kIllegalFunctionCall = 5;  // the clock refused a time or date text
constexpr int16_t kOverflow = 6;             // a number does not fit 16 bits
constexpr int16_t kOutOfMemory = 7;          // the link's queues cannot be allocated
constexpr int16_t kDeviceIoError = 57;       // a line error on the serial port
constexpr int16_t kDeviceUnavailable = 68;   // no such serial device, or it is in use
constexpr int16_t kCommBufferOverflow = 69;  // the receive queue overflowed
constexpr int16_t kPermissionDenied = 70;    // the device or the clock may not be used
constexpr int16_t kPathFileAccess = 75;      // the virtual clock file is unreadable or corrupt
}  // namespace err

// Thrown to unwind to the program's entry when a run ends; never caught elsewhere.
struct RunEnded {
  int status;
};

// Ends the run with the given exit status. Does not return.
[[noreturn]] void EndRun(int status = 0);

// The error trap of the run: receives every numbered failure that no step
// handles where it happens. It either ends the run (throws RunEnded) or returns,
// when the program lets the run go on after that code; the failing operation is
// then abandoned and delivers nothing.
using ErrorHandler = std::function<void(int16_t code)>;

// Installs the handler for the rest of the run (or until replaced); returns the
// previous one so that tests can put it back.
ErrorHandler InstallErrorTrap(ErrorHandler handler);

// Hands a failure to the installed error trap. Returns only when the trap lets
// the run go on. With no trap installed it ends the run with the code as status.
void RaiseError(int16_t code);

}  // namespace telclock
