// The signals that stop a run: SIGINT, SIGTERM, SIGHUP and SIGQUIT.
#pragma once

namespace telclock::platform {

// Installs the stop handlers: the first of these signals sets g_stop_signal
// (app/stop.h), which the polling loops act on; a second one while the first
// is still pending puts the serial devices, the terminal and the keyboard back
// at once and ends
// the process with status 128 plus its number, so that a run that no longer
// polls can still be stopped. A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) puts them back before the earlier handling of that signal goes on.
// SIGPIPE is ignored: a reader of the output that went away must not cut the
// run short (the output is dropped instead).
void InstallStopSignals();

// The dispositions from before InstallStopSignals: defaults for the stop
// signals and SIGPIPE, the earlier handlers for the crash signals.
void RestoreDefaultSignals();

}  // namespace telclock::platform
