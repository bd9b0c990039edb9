// The one table of what differs between telclock and telclkfd. Everything
// else in the application is shared.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace telclock {

struct Deliverable {
  std::string_view program;       // "TELCLOCK" / "TELCLKFD", as shown on the screen
  std::string_view title_left;    // left part of the title line
  std::array<std::string_view, 12> usage;  // usage rows 4-15 (row 9 gets the number appended)
  char default_port;              // '1' / '0'
  bool checks_port;               // telclock: only "1" or "2"
  std::string_view port_label;    // summary row 4 label
  std::string_view number_label;  // summary row 5 label
  std::string_view diff_label;    // summary row 6 label
  int echo_row;                   // where RunDialogue starts the echo: 11 / 13
  bool closes_before_clock;       // telclock closes the link as the first step of setting the clock
  bool ignores_device_io_error;   // telclock: error 57 lets the run go on
};

extern const Deliverable kTelclock;
extern const Deliverable kTelclkfd;

// The default telephone number, 11 digits (a setting of the build).
std::string_view DefaultNumber();
// An 11-digit telephone number as 1-3-3-4 digits joined by "-", as the usage
// screen and the help show the default number; any other number as it is.
std::string GroupedNumber(std::string_view number);
// The programs' version ("2.0"), the project's version in the build.
std::string_view Version();

}  // namespace telclock
