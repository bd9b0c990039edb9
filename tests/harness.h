// Whole-program test harness: runs the built programs on real
// pseudo-terminals, rebuilds what they draw with libvterm (an independent
// terminal), and plays the modem with modemsim.
//
// Every run gets a clean environment: TERM=xterm-256color, LC_ALL=C.UTF-8,
// PATH, the sanitizer options of the test process, and only the variables a test
// passes. Nothing named TELCLOCK_* or TELCLKFD_* is inherited, so a test never
// reaches a real serial port or the system clock by accident.
#pragma once

// The parts, one concern each, under tests/harness/.

#include "tests/harness/capability_copy.h"  // a run with privileges its caller lacks
#include "tests/harness/environment.h"   // the programs and a run's environment
#include "tests/harness/files.h"         // temporary folders, the virtual clock file
#include "tests/harness/lock_files.h"    // the serial programs' lock files
#include "tests/harness/modemsim_run.h"  // the modem simulator and its log
#include "tests/harness/pipe_run.h"      // line mode: a run on pipes
#include "tests/harness/screen.h"        // the rebuilt screen
#include "tests/harness/silent_line.h"   // a port with its modem switched off
#include "tests/harness/terminal_run.h"  // a run on a pseudo-terminal
