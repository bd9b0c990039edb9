// Port set-up and control: line parameters, DTR, flow control, purges, the
// timed break, the status tests, the watchdog and reboot.
#include <cstdio>

#include "app/idle_wait.h"
#include "app/stop.h"
#include "fossil/fossil.h"
#include "fossil/fossil_internal.h"

namespace telclock {

using fossil_internal::BadPort;
using fossil_internal::Fail;
using fossil_internal::IdleSleep;
using fossil_internal::Load;
using fossil_internal::Succeed;
using fossil_internal::TimeOfDay;

namespace {

// A routine of the simple shape: one call of `function` with `al`.
void SimpleCall(int16_t port, uint8_t function, uint8_t al) {
  Load(function, al, port);
  FossilCall();
  Succeed();
}

// The settings-byte bits of a baud rate, or -1 for a rate the driver lacks.
int RateBits(int32_t baud) {
  switch (baud) {
    case 300: return 0x40;
    case 600: return 0x60;
    case 1200: return 0x80;
    case 2400: return 0xA0;
    case 4800: return 0xC0;
    case 9600: return 0xE0;
    case 19200: return 0x00;
    case 38400: return 0x20;
    default: return -1;
  }
}

// The parity bits of "N", "O" or "E" in either case, or -1.
int ParityBits(std::string_view parity) {
  if (parity.size() != 1) return -1;
  switch (parity[0]) {
    case 'N': case 'n': return 0x00;
    case 'O': case 'o': return 0x08;
    case 'E': case 'e': return 0x18;
    default: return -1;
  }
}

}  // namespace

void FossilSetParams(int16_t port, int32_t baud, int16_t data_bits, std::string_view parity,
                     int16_t stop_bits) {
  if (BadPort(port)) return;
  const int rate = RateBits(baud);
  if (rate < 0) return Fail(kFossilBadValue, port);
  if (data_bits < 5 || data_bits > 8) return Fail(kFossilBadDataBits, port);
  const int parity_bits = ParityBits(parity);
  if (parity_bits < 0) return Fail(kFossilBadParity, port);
  if (stop_bits != 1 && stop_bits != 2) return Fail(kFossilBadStopBits, port);
  const int settings = rate | parity_bits | (stop_bits == 2 ? 0x04 : 0x00) | (data_bits - 5);
  SimpleCall(port, 0x00, static_cast<uint8_t>(settings));
}

void FossilSetDTR(int16_t port, int16_t state) {
  if (BadPort(port)) return;
  if (state != 0 && state != 1) return Fail(kFossilBadValue, port);
  SimpleCall(port, 0x06, static_cast<uint8_t>(state));
}

void FossilFlowControl(int16_t port, int16_t mode) {
  if (BadPort(port)) return;
  // The high four bits are always set, as the standard asks of applications.
  static constexpr uint8_t kModes[] = {0xF0, 0xF2, 0xF9};
  if (mode < 0 || mode > 2) return Fail(kFossilFailed, port);
  SimpleCall(port, 0x0F, kModes[mode]);
}

void FossilPurgeInput(int16_t port) {
  if (BadPort(port)) return;
  SimpleCall(port, 0x0A, 0);
}

void FossilPurgeOutput(int16_t port) {
  if (BadPort(port)) return;
  SimpleCall(port, 0x09, 0);
}

void FossilFlushOutput(int16_t port) {
  if (BadPort(port)) return;
  SimpleCall(port, 0x08, 0);
}

void FossilBreak(int16_t port, float seconds) {
  if (BadPort(port)) return;
  if (seconds == 0) return Succeed();
  Load(0x1A, 0x01, port);
  float deadline = TimeOfDay() + seconds;
  if (deadline > 86400.0f) deadline -= 86400.0f;
  FossilCall();
  Load(0x1A, 0x00, port);
  // The clock shows at most 86399.99, so a deadline between that and 86400
  // (or one still beyond 86400 after the subtraction) would never come: the
  // wait also ends when the time of day goes back, that is at midnight.
  float now = TimeOfDay();
  while (now < deadline) {
    if (StopRequested()) {
      FossilCall();  // the break must not outlive the run
      HonourStopRequest();
    }
    const float later = TimeOfDay();
    if (later < now) break;
    now = later;
    if (now < deadline) IdleSleep(IdleNsBefore(now, deadline, LoopEnd::kReached));
  }
  FossilCall();
  Succeed();
}

int16_t FossilNoCarrier(int16_t port) {
  if (BadPort(port)) return kFossilBadPort;
  SimpleCall(port, 0x03, 0);
  return (FossilLowByte(g_fossil_regs.ax) & 0x80) != 0 ? 0 : -1;
}

int16_t FossilOverrun(int16_t port) {
  if (BadPort(port)) return kFossilBadPort;
  SimpleCall(port, 0x03, 0);
  return (FossilHighByte(g_fossil_regs.ax) & 0x02) != 0 ? -1 : 0;
}

int16_t FossilCtrlCKReceived(int16_t port) {
  if (BadPort(port)) return kFossilBadPort;
  SimpleCall(port, 0x10, 0x01);
  return FossilLowByte(g_fossil_regs.ax) == 1 ? -1 : 0;
}

void FossilWatchdog(int16_t port, int16_t on) {
  if (BadPort(port)) return;
  SimpleCall(port, 0x14, on != 0 ? 1 : 0);
}

void FossilReboot(int16_t kind) {
  // What the program has written must reach its files before the machine goes.
  std::fflush(nullptr);
  g_fossil_regs.ax = FossilPackBytes(kind != 0 ? 1 : 0, 0x17);
  FossilCall();
}

}  // namespace telclock
