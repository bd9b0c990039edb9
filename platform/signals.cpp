#include "platform/signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>

#include "app/exit_status.h"
#include "app/stop.h"
#include "platform/keyboard.h"
#include "platform/priority.h"
#include "platform/serial_emergency.h"
#include "platform/terminal.h"

namespace telclock::platform {

volatile std::sig_atomic_t g_continue_count = 0;
std::atomic<bool> g_continued{false};
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

constexpr int kStopSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Every signal whose disposition the run changed, with the one from before.
struct Changed {
  int signal;
  struct sigaction before;
};
// Besides those: SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN and SIGCONT.
constexpr std::size_t kMostChanged = std::size(kStopSignals) + std::size(kCrashSignals) + 5;
Changed g_changed[kMostChanged];
std::size_t g_changed_count = 0;
bool g_installed = false;
sigset_t g_stop_set;

// The handlers' own stack: a crash of a stack that has run out (a fault in
// its guard page) still finds room to put the port and the terminal back.
// Used where the process has none yet; a sanitizer's is kept.
alignas(16) char g_handler_stack[64 * 1024];
stack_t g_stack_before;
bool g_stack_changed = false;

void UseHandlerStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t own{};
  own.ss_sp = g_handler_stack;
  own.ss_size = sizeof g_handler_stack;
  own.ss_flags = 0;
  g_stack_changed = sigaltstack(&own, &g_stack_before) == 0;
}

extern "C" void OnStopSignal(int n) {
  if (g_stop_signal != 0) {
    EmergencyRestoreSerialDevices();
    EmergencyRestoreRunPriority();
    EmergencyRestoreTerminal();
    EmergencyRestoreKeyboard();
    _exit(exit_status::ForSignal(n));
  }
  g_stop_signal = n;
}

extern "C" void OnContinue(int) {
  g_continue_count = g_continue_count + 1;
  g_continued.store(true, std::memory_order_relaxed);
}

// A crash still leaves the terminal and the port usable; then whatever
// handled the signal before (the default, or a sanitizer's report) takes
// over. A fault that the processor raised (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
// is not raised again from here: the handler returns, the instruction that
// faulted runs again and faults under the earlier handling, which so sees
// the fault itself and its address. A crash signal that a process sent
// (kill, raise, abort's SIGABRT) would not come again, so it is raised.
extern "C" void OnCrashSignal(int n, siginfo_t* info, void*) {
  EmergencyRestoreSerialDevices();
  EmergencyRestoreRunPriority();
  EmergencyRestoreTerminal();
  EmergencyRestoreKeyboard();
  for (std::size_t i = 0; i < g_changed_count; ++i) {
    if (g_changed[i].signal == n) sigaction(n, &g_changed[i].before, nullptr);
  }
  const bool from_the_processor = info != nullptr && info->si_code > 0 && n != SIGABRT;
  if (!from_the_processor) raise(n);
}

bool IgnoredBefore(int s) {
  struct sigaction before {};
  if (sigaction(s, nullptr, &before) != 0) return false;
  return (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN;
}

void Change(int s, const struct sigaction& action) {
  Changed& c = g_changed[g_changed_count];
  if (sigaction(s, &action, &c.before) != 0) return;
  c.signal = s;
  ++g_changed_count;
}

}  // namespace

void InstallStopSignals() {
  if (g_installed) return;
  g_installed = true;
  UseHandlerStack();
  sigemptyset(&g_stop_set);
  for (int s : kStopSignals) sigaddset(&g_stop_set, s);

  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  // While one handler runs the others wait, so the second signal always
  // finds the first one recorded.
  stop.sa_mask = g_stop_set;
  // No SA_RESTART: a stop signal makes a blocked call return with EINTR.
  stop.sa_flags = SA_ONSTACK;
  for (int s : kStopSignals) {
    if (!IgnoredBefore(s)) Change(s, stop);
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  Change(SIGPIPE, ignore);
  Change(SIGTSTP, ignore);
  // The terminal stops a process outside its foreground group that changes
  // its settings, or writes with `stty tostop` (SIGTTOU), or reads (SIGTTIN).
  // A run put in the background must go on to its end and hang up: ignored,
  // its writes and its restore go through, and a read fails instead.
  Change(SIGTTOU, ignore);
  Change(SIGTTIN, ignore);

  struct sigaction resume {};
  resume.sa_handler = OnContinue;
  sigemptyset(&resume.sa_mask);
  resume.sa_flags = SA_RESTART | SA_ONSTACK;
  Change(SIGCONT, resume);

  struct sigaction crash {};
  crash.sa_sigaction = OnCrashSignal;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  for (int s : kCrashSignals) Change(s, crash);
}

void RestoreDefaultSignals() {
  if (!g_installed) return;
  for (std::size_t i = g_changed_count; i-- > 0;) {
    sigaction(g_changed[i].signal, &g_changed[i].before, nullptr);
  }
  g_changed_count = 0;
  if (g_stack_changed) sigaltstack(&g_stack_before, nullptr);
  g_stack_changed = false;
  g_installed = false;
}

const sigset_t& StopSignalSet() { return g_stop_set; }

void ApplyTerminalAgain() {
  g_continued.store(false, std::memory_order_relaxed);
  ApplyKeyboardAgain();
  ApplyScreenModesAgain();
}

}  // namespace telclock::platform
