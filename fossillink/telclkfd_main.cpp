// telclkfd: sets the clock from a telephone time service through a modem
// served by the FOSSIL driver.
#include <cstdint>
#include <memory>

#include "app/deliverable.h"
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
  return telclock::platform::RunOnLinux(
      telclock::kTelclkfd, argc, argv,
      [](telclock::Console& console, const telclock::RunOptions& options) {
        return telclock::MakeFossilLink(console, options.device);
      });
}
