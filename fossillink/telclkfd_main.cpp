// telclkfd: sets the clock from a telephone time service through a modem
// served by the FOSSIL driver.
#include <memory>

#include "app/deliverable.h"
#include "app/settings.h"
#include "fossillink/fossillink.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  return telclock::platform::RunOnLinux(
      telclock::kTelclkfd, argc, argv,
      [](telclock::Console& console, const telclock::RunOptions& options) {
        return telclock::MakeFossilLink(console, options.device);
      });
}
