#include "platform/signals.h"

#include <unistd.h>

#include <csignal>

#include "app/stop.h"
#include "platform/keyboard.h"
#include "platform/terminal.h"

namespace telclock::platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void OnStopSignal(int n) {
  if (g_stop_signal != 0) {
    EmergencyRestoreTerminal();
    EmergencyRestoreKeyboard();
    _exit(128 + n);
  }
  g_stop_signal = n;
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
}

void RestoreDefaultSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaction(s, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace telclock::platform
