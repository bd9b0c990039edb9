// The run of both programs, from the first screen write to the end.
#pragma once

#include <string_view>
#include <vector>

#include "app/settings.h"

namespace telclock {

class Clock;
class Console;
class IdleWait;
class Keyboard;
class MarkHandoff;
class Transport;
struct Deliverable;

// Runs the program once and returns its exit status. Every end of the run
// (its own ends, the error trap, a stop request) comes back here; the caller
// restores the terminal afterwards. Its waits sleep in `wait` between passes.
// `options` are the run's Linux options (the transport has taken its device
// from them already). With `handoffs` (--chrony, --shm) the marks go there,
// one sample each, and the clock is not set.
int RunProgram(const Deliverable& deliverable, std::string_view command_tail,
               Console& console, Transport& transport, Clock& clock, Keyboard& keyboard,
               IdleWait& wait, const RunOptions& options = RunOptions{},
               const std::vector<MarkHandoff*>& handoffs = {});

// Writes the usage text (rows 4 to 15).
void ShowHelp(const Deliverable& deliverable, Console& console);

}  // namespace telclock
