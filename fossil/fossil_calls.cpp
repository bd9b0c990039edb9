// The call layer: the record, the driver call, the byte helpers, the error
// state, and the beginning and end of a port's use.
#include <chrono>
#include <thread>

#include "app/clock.h"
#include "app/idle_wait.h"
#include "fossil/fossil.h"
#include "fossil/fossil_internal.h"

namespace telclock {

FossilRegs g_fossil_regs;
int16_t FossilErrorCode = 0;
int16_t FossilErrorPort = 0;
uint8_t FossilCtrlCFlag = 0;

namespace {

FossilDriver* g_driver = nullptr;
Clock* g_clock = nullptr;
IdleWait* g_wait = nullptr;

constexpr char kSignOn[] = "  TELCLOCK FOSSIL Library v2.0 23-Jun-92";

}  // namespace

namespace fossil_internal {

float TimeOfDay() {
  if (g_clock != nullptr) return g_clock->SecondsSinceMidnight();
  // The library's own: the monotonic clock in hundredths, folded into a day.
  // No setting of the system clock moves it, so a break keeps its length.
  constexpr int64_t kHundredthsADay = 8'640'000;
  const int64_t hundredths =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::centi>>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return static_cast<float>(hundredths % kHundredthsADay) / 100.0f;
}

void IdleSleep(int64_t most_ns) {
  if (g_wait != nullptr) {
    g_wait->Sleep(most_ns);
  } else if (most_ns > 0) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(most_ns));
  }
}

}  // namespace fossil_internal

using fossil_internal::BadPort;
using fossil_internal::Fail;
using fossil_internal::Load;
using fossil_internal::Succeed;

FossilDriver* FossilInstallDriver(FossilDriver* driver) {
  FossilDriver* previous = g_driver;
  g_driver = driver;
  return previous;
}

Clock* FossilInstallClock(Clock* clock) {
  Clock* previous = g_clock;
  g_clock = clock;
  return previous;
}

IdleWait* FossilInstallWait(IdleWait* wait) {
  IdleWait* previous = g_wait;
  g_wait = wait;
  return previous;
}

void FossilResetState() {
  g_fossil_regs = FossilRegs{};
  FossilErrorCode = 0;
  FossilErrorPort = 0;
  FossilCtrlCFlag = 0;
}

void FossilCall(FossilBuffer buffer) {
  FossilRegs regs = g_fossil_regs;
  if (g_driver != nullptr) g_driver->Call(regs, buffer);
  regs.ds = g_fossil_regs.ds;
  regs.es = g_fossil_regs.es;
  g_fossil_regs = regs;
}

uint16_t FossilPackBytes(int16_t low, int16_t high) {
  return static_cast<uint16_t>(((high & 0xFF) << 8) | (low & 0xFF));
}

int16_t FossilLowByte(uint16_t value) { return static_cast<int16_t>(value & 0xFF); }

int16_t FossilHighByte(uint16_t value) { return static_cast<int16_t>(value >> 8); }

std::string FossilSignOn() { return kSignOn; }

void FossilInit(int16_t port) {
  if (BadPort(port)) return;
  // The line is shown before the driver has been asked for the port, so it
  // appears even when no driver answers.
  const std::string text = FossilSignOn() + "\r\n";
  for (const char c : text) {
    g_fossil_regs.ax = FossilPackBytes(static_cast<uint8_t>(c), 0x13);
    FossilCall();
  }
  Load(0x04, 0x00, port);
  g_fossil_regs.bx = 0x4F50;
  g_fossil_regs.cx = 0;  // ES:CX: offset 0 of the flag handed beside the record
  g_fossil_regs.es = 0;
  FossilCall({&FossilCtrlCFlag, sizeof FossilCtrlCFlag});
  if (g_fossil_regs.ax != 0x1954) {
    Fail(kFossilFailed, port);
    return;
  }
  Succeed();
  Load(0x10, 0x01, port);
  FossilCall();
}

void FossilDeinit(int16_t port) {
  if (BadPort(port)) return;
  Load(0x05, 0x00, port);
  FossilCall();
  Succeed();
}

}  // namespace telclock
