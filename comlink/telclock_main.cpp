// telclock: sets the clock from a telephone time service through a modem on a
// serial port.
#include <memory>
#include <string>

#include "app/deliverable.h"
#include "app/help.h"
#include "app/settings.h"
#include "comlink/comportlink.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  std::string devices;
  telclock::HelpEntry(devices, "TELCLOCK_COM1", "the device of COM1; default " TELCLOCK_COM1_DEVICE);
  telclock::HelpEntry(devices, "TELCLOCK_COM2", "the device of COM2; default " TELCLOCK_COM2_DEVICE);
  return telclock::platform::RunOnLinux(
      telclock::kTelclock, argc, argv,
      [](telclock::Console&, const telclock::RunOptions& options) {
        return std::make_unique<telclock::ComPortLink>(options.device);
      },
      devices);
}
