// The program's entry on Linux: the terminal (screen or line mode), the
// keyboard, the clock (system or virtual), the signals, and the run itself.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/transport.h"

namespace telclock {

class Console;
struct Deliverable;
struct RunOptions;

namespace platform {

// Makes the deliverable's Transport once the console exists (the FOSSIL
// driver writes to the screen through it), for the run's options (--device).
using TransportFactory =
    std::function<std::unique_ptr<Transport>(Console& console, const RunOptions& options)>;

// Sets up the terminal, keyboard, clock and signal handling, runs the program
// and restores the terminal on every way out. Returns the exit status.
// `devices_help`: the help's lines of the variables that name the devices.
int RunOnLinux(const Deliverable& deliverable, int argc, char** argv,
               const TransportFactory& make_transport, std::string_view devices_help);

}  // namespace platform
}  // namespace telclock
