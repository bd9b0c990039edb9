// The conventional help of --help and -h: what a Linux user looks for beside
// the usage screen of "?".
#pragma once

#include <string>
#include <string_view>

namespace telclock {

struct Deliverable;

// The help text, lines of at most 79 columns: the usage, the switches, every
// long option with its value, the environment (`devices`: the lines of the
// variables that name the serial devices, HelpEntry lines with the build's
// defaults), the exit statuses one a line, an example and the
// manual page's name.
std::string HelpText(const Deliverable& deliverable, std::string_view devices);

// Appends one entry of the help: "  <name>", its description from column 25
// on, wrapped at the words to lines of at most 79 columns.
void HelpEntry(std::string& text, std::string_view name, std::string_view description);

}  // namespace telclock
