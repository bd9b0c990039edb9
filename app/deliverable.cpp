/*
 * Supplies the constants by which the two programs differ, one filled table for each, so that
 * shared code such as RunDialogue reads a field instead of asking which program runs. The default
 * number and the version come from build macros, and a build that leaves either undefined stops at
 * the #error.
 */
#include "app/deliverable.h"

#include <string>

#ifndef TELCLOCK_DEFAULT_NUMBER
#error "TELCLOCK_DEFAULT_NUMBER must be defined by the build"
#endif
#ifndef TELCLOCK_VERSION
#error "TELCLOCK_VERSION must be defined by the build"
#endif

namespace telclock {

std::string_view DefaultNumber() { return TELCLOCK_DEFAULT_NUMBER; }

// Only the length is tested, not that the characters are digits: "12345678901" becomes
// "1-234-567-8901".
std::string GroupedNumber(std::string_view number) {
  // Also keeps the substr calls below in range, since a start past the end would throw.
  if (number.size() != 11) return std::string(number);
  std::string grouped(number.substr(0, 1));
  grouped += '-';
  grouped += number.substr(1, 3);
  grouped += '-';
  grouped += number.substr(4, 3);
  grouped += '-';
  grouped += number.substr(7, 4);
  return grouped;
}

std::string_view Version() { return TELCLOCK_VERSION; }

// The number's usage row ends in a blank because the default number is appended to it. The labels
// are padded so that their colons line up.
const Deliverable kTelclock = {
    .program = "TELCLOCK",
    .title_left = "TELCLOCK 2.0",
    .usage = {"Use: TELCLOCK /Cport /Nnumber /Ddiff",
              "",
              "Where:",
              "",
              "port   - COM port to use, 1 or 2, default 1",
              "number - Phone number to dial, default ",
              "diff   - Time difference, default 0",
              "",
              "TELCLOCK /C1 /D-4",
              "",
              "This example dials using COM1, and sets the time to UTC minus four hours,",
              "which is Eastern Standard Time"},
    .default_port = '1',
    .checks_port = true,
    .port_label = " Using COM port: COM",
    .number_label = " Dialing number: ",
    .diff_label = "Time difference: ",
    .echo_row = 11,
    .closes_before_clock = true,
    .ignores_device_io_error = true,
};

// An echo_row of 13 starts the echo two rows below the top of the dialogue's scrolling window,
// rows 11 to 25; a row outside that window would not scroll.
const Deliverable kTelclkfd = {
    .program = "TELCLKFD",
    .title_left = "TELCLOCK 2.0 for Fossil Driver",
    .usage = {"Use: TELCLKFD /Cport /Nnumber /Ddiff",
              "",
              "Where:",
              "",
              "port   - FOSSIL port to use, default 0",
              "number - Phone number to dial, default ",
              "diff   - Time difference, default 0",
              "",
              "TELCLKFD /C1 /D-4",
              "",
              "This example dials using port 1, and sets the time to UTC minus four hours,",
              "which is Eastern Standard Time"},
    .default_port = '0',
    .checks_port = false,
    .port_label = "Using FOSSIL port: ",
    .number_label = "   Dialing number: ",
    .diff_label = "  Time difference: ",
    .echo_row = 13,
    .closes_before_clock = false,
    .ignores_device_io_error = false,
};

}  // namespace telclock
