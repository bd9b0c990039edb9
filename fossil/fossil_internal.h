// What the library's routines share among themselves: the port test, the
// error state's two outcomes and the time of day.
#pragma once

#include <cstdint>

#include "fossil/fossil.h"

namespace telclock::fossil_internal {

inline void Fail(int16_t code, int16_t port) {
  FossilErrorCode = code;
  FossilErrorPort = port;
}

inline void Succeed() { Fail(kFossilOk, 0); }

// True, with the error state (kFossilBadPort, port), for a port outside 0 to 7.
inline bool BadPort(int16_t port) {
  if (port >= 0 && port <= 7) return false;
  Fail(kFossilBadPort, port);
  return true;
}

// Loads AX with `al` and the function number, DX with the port.
inline void Load(uint8_t function, uint8_t al, int16_t port) {
  g_fossil_regs.ax = FossilPackBytes(al, function);
  g_fossil_regs.dx = static_cast<uint16_t>(port);
}

// Makes ES:DI designate the start of the buffer handed beside the record.
inline void LoadBufferAddress() {
  g_fossil_regs.es = 0;
  g_fossil_regs.di = 0;
}

// The time of day in seconds since midnight: from the clock that
// FossilInstallClock installed, else from the library's own.
float TimeOfDay();

// A sleep of at most `most_ns` in the installed wait, else in the library's
// own (a plain sleep of the thread).
void IdleSleep(int64_t most_ns);

}  // namespace telclock::fossil_internal
