// telclock: sets the clock from a telephone time service through a modem on a
// serial port.
#include <memory>

#include "app/deliverable.h"
#include "app/settings.h"
#include "comlink/comportlink.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  return telclock::platform::RunOnLinux(
      telclock::kTelclock, argc, argv,
      [](telclock::Console&, const telclock::RunOptions& options) {
        return std::make_unique<telclock::ComPortLink>(options.device);
      });
}
