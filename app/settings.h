// The command line: the help request and the three switches.
#pragma once

#include <string>
#include <string_view>

namespace telclock {

struct Deliverable;
class Console;

struct Settings {
  std::string port;    // exactly one character
  std::string number;  // at least one character
  std::string diff;    // 1 to 3 characters, the first "+" or "-"
};

// What a first argument in the form of a Linux option asks for: the usage
// text ("--help", "-h"), the name and version ("--version", "-V"), or nothing
// that the program knows (any other argument starting with "--"). Everything
// else, "/N--5" included, is the command tail as it stands.
enum class LeadingOption { kNone, kHelp, kVersion, kUnknown };
LeadingOption ReadLeadingOption(int argc, const char* const* argv);

// The command tail from the program's arguments: argv[1..] joined with single
// blanks, leading blanks skipped, cut at CR or NUL, a-z upper-cased. A first
// argument "--help" or "-h" gives the tail "?", the help request.
std::string CommandTail(int argc, const char* const* argv);
// True when the tail asks for the usage text ("?" anywhere).
bool IsHelpRequest(std::string_view tail);
// The value given with one switch ("/C", "/N" or "/D"), or the empty text.
std::string GetSwitch(std::string_view tail, std::string_view name);
// The Settings record. For a deliverable with the port check, a port other than
// "1" or "2" writes the complaint on the console and ends the run.
Settings ReadSettings(std::string_view tail, const Deliverable& deliverable, Console& console);

}  // namespace telclock
