#include "platform/signals.h"

#include <unistd.h>

#include <csignal>

#include "app/stop.h"
#include "platform/keyboard.h"
#include "platform/serial_device.h"
#include "platform/terminal.h"

namespace telclock::platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_before_crash[sizeof kCrashSignals / sizeof kCrashSignals[0]];

extern "C" void OnStopSignal(int n) {
  if (g_stop_signal != 0) {
    EmergencyRestoreSerialDevices();
    EmergencyRestoreTerminal();
    EmergencyRestoreKeyboard();
    _exit(128 + n);
  }
  g_stop_signal = n;
}

// A crash still leaves the terminal usable; then whatever handled the signal
// before (the default, or a sanitizer's report) takes over.
extern "C" void OnCrashSignal(int n) {
  EmergencyRestoreSerialDevices();
  EmergencyRestoreTerminal();
  EmergencyRestoreKeyboard();
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    if (kCrashSignals[i] == n) sigaction(n, &g_before_crash[i], nullptr);
  }
  raise(n);
}

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // While one handler runs the others wait, so the second signal always
  // finds the first one recorded.
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : kStopSignals) sigaction(s, &action, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction crash {};
  crash.sa_handler = OnCrashSignal;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    sigaction(kCrashSignals[i], &crash, &g_before_crash[i]);
  }
}

void RestoreDefaultSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaction(s, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    sigaction(kCrashSignals[i], &g_before_crash[i], nullptr);
  }
}

}  // namespace telclock::platform
