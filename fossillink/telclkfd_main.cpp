// telclkfd: sets the clock from a telephone time service through a modem
// served by the FOSSIL driver.
#include <cstdint>
#include <memory>
#include <string>

#include "app/deliverable.h"
#include "app/help.h"
#include "app/idle_wait.h"
#include "app/settings.h"
#include "fossil/fossil.h"
#include "fossillink/fossillink.h"
#include "platform/host.h"
#include "platform/idle_wait.h"

namespace {

// The wait of the FOSSIL library's own waits (a send that waits for the
// driver's room, a break): asleep in the kernel as the run's pauses are, so
// that a stop signal ends it at once.
class KernelSleep final : public telclock::IdleWait {
 public:
  void WaitForInput(int64_t most_ns) override { telclock::platform::SleepInKernel(most_ns); }
  void Sleep(int64_t most_ns) override { telclock::platform::SleepInKernel(most_ns); }
};

}  // namespace

int main(int argc, char** argv) {
  KernelSleep wait;
  telclock::FossilInstallWait(&wait);
  std::string devices;
  telclock::HelpEntry(devices, "TELCLKFD_PORTn",
                      "the device of FOSSIL port n, 0 to 7; default " TELCLKFD_PORT_PREFIX "n");
  return telclock::platform::RunOnLinux(
      telclock::kTelclkfd, argc, argv,
      [](telclock::Console& console, const telclock::RunOptions& options) {
        return telclock::MakeFossilLink(console, options.device);
      },
      devices);
}
