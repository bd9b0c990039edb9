// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/modemsim/scenario.h"
#include "tools/modemsim/service.h"

namespace modemsim {

struct Options {
  std::string link;                        // --link PATH
  Scenario scenario = Scenario::kNormal;  // --scenario NAME
  LineFormat format = LineFormat::kOneLine;  // --format NAME
  std::optional<int64_t> start;            // --start: simulated UTC epoch second
  std::string log;                         // --log FILE; empty: standard error
  int cps = 120;                           // --cps N; 0 with --no-pace
  int64_t dial_delay_nanos = 2'000'000'000;  // --dial-delay SECONDS
  ServiceKind service = ServiceKind::kDesign;  // --service NAME
  int64_t line_delay_nanos = 0;            // --line-delay MS
  bool leap = false;                       // --leap
  // --background: the command returns once the link is there, printing the
  // simulator's process id; the simulator goes on alone.
  bool background = false;
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Reads the arguments (without the program name). On kError, *error holds a
// one-line message that names the argument.
ParseResult ParseOptions(const std::vector<std::string>& args, Options* options,
                         std::string* error);

// The text of --help.
std::string HelpText();

// The line of --version: "modemsim 2.0".
std::string VersionText();

// Nanoseconds between two characters at the given rate; 0 for no pacing.
int64_t IntervalNanos(int cps);

}  // namespace modemsim
