// The terminal devices that a serial link must never take: an active system
// console (the kernel writes its messages there, and a login may sit on it)
// and the program's own terminal. Both are known by device number, so a path
// reaches the same decision whatever link or alias (/dev/console, /dev/tty,
// /dev/stdin) it names the device by.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace telclock::platform {

enum class DeviceRefusal { kNone, kConsole, kOwnTerminal };

struct ForbiddenDevices {
  std::vector<dev_t> consoles;       // /dev/console and every active console
  std::vector<dev_t> own_terminals;  // /dev/tty, standard input, output, error, the controlling terminal

  // The lists of this process and machine now: /dev/console (5:1), the
  // devices named in /sys/class/tty/console/active; /dev/tty (5:0), the
  // terminals on descriptors 0 to 2 and the controlling terminal.
  static ForbiddenDevices OfThisProcess();
};

// The refusal for the device that stat() found at a path: only a character
// device can be refused, by its st_rdev.
DeviceRefusal RefusalFor(const struct stat& device, const ForbiddenDevices& forbidden);

// The words of the report for a refusal of `path` ("/dev/console: is the
// system console"); empty for kNone.
std::string RefusalReason(std::string_view path, DeviceRefusal refusal);

// The console names of /sys/class/tty/console/active ("ttyS0 tty0\n").
std::vector<std::string> ParseConsoleNames(std::string_view text);
// A sysfs device number "MAJOR:MINOR\n"; false for anything else.
bool ParseDeviceNumber(std::string_view text, dev_t& number);
// The controlling terminal's device number from the text of /proc/self/stat
// (its seventh field, tty_nr); 0 when there is none or the text is garbled.
dev_t ControllingTerminalFromStat(std::string_view text);

}  // namespace telclock::platform
