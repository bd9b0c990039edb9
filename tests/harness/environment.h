// The programs of this build and the environment of a run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telclock::e2e {

using Duration = std::chrono::milliseconds;

// The built telclock, telclkfd or modemsim of this build.
std::string ProgramPath(std::string_view name);

// Extra environment of a run, as name and value; a name given twice takes
// the last value.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Every serial port of both programs (TELCLOCK_COM1, TELCLOCK_COM2,
// TELCLKFD_PORT0 to 7) on one device, so that no run reaches a real port.
Environment PortsTo(const std::string& device);

}  // namespace telclock::e2e
