// The signals of a run: the stop signals, a crash, SIGPIPE, and job control.
#pragma once

#include <signal.h>

#include <atomic>
#include <csignal>

namespace telclock::platform {

// Installs the run's signal handling.
// - The stop signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT, and the other
//   signals whose default ends the process (SIGUSR1, SIGUSR2, SIGALRM,
//   SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ). The first sets g_stop_signal
//   (app/stop.h), which the polling loops act on; it interrupts a blocked
//   system call (no SA_RESTART), and every loop that retries on EINTR gives
//   up once a stop is requested. A second one while the first is pending puts
//   the serial devices, the terminal and the keyboard back at once and ends
//   the process with status 128 plus its number, so that a run that no longer
//   polls can still be stopped. A stop signal that was ignored when the program started stays
//   ignored (nohup).
// - A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) puts them back before
//   the earlier handling of that signal goes on; a fault of the processor
//   reaches that handling as the fault itself, with its own address.
// - SIGPIPE is ignored: a reader of the output that went away must not cut
//   the run short (the output is dropped instead).
// - SIGTSTP is ignored: the run is not suspended with the modem off-hook and
//   the mark's timing in its hands. SIGTTOU and SIGTTIN are ignored: a run
//   in the background is never stopped by its terminal, so its screen writes
//   and its restore go through (a read of the keyboard fails instead) and it
//   ends on its own. SIGSTOP cannot be refused; after it, SIGCONT counts in
//   ContinueCount and sets g_continued, and the keyboard and the screen apply
//   their terminal settings again at the next pass of a wait
//   (ApplyTerminalAgainIfContinued), or before they next touch the terminal
//   if that comes first.
// Installing twice changes nothing.
void InstallStopSignals();

// The dispositions from before InstallStopSignals, for every signal it set.
void RestoreDefaultSignals();

// The stop signals that InstallStopSignals handles, for a wait that lets them
// in atomically (ppoll).
const sigset_t& StopSignalSet();

// How often the process has been continued (SIGCONT) since it started. The
// keyboard and the screen compare it with the count they last saw.
extern volatile std::sig_atomic_t g_continue_count;
inline int ContinueCount() { return g_continue_count; }

// Set by SIGCONT; cleared by ApplyTerminalAgain.
extern std::atomic<bool> g_continued;

// The keyboard in use and the screen in use apply their terminal settings
// again (ApplyKeyboardAgain, ApplyScreenModesAgain), each where it has not
// yet done so since the last SIGCONT.
void ApplyTerminalAgain();

// For every pass of a wait: after a SIGCONT, ApplyTerminalAgain; otherwise
// one atomic load and nothing else.
inline void ApplyTerminalAgainIfContinued() {
  if (g_continued.load(std::memory_order_relaxed)) ApplyTerminalAgain();
}

}  // namespace telclock::platform
