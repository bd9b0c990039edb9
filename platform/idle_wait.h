// The idle wait of both programs: the gap between two passes of a polling loop
// that found nothing to do, slept in the kernel.
#pragma once

#include <cstdint>

#include "app/idle_wait.h"

namespace telclock {
class Transport;
}  // namespace telclock

namespace telclock::platform {

class TerminalKeyboard;

// One sleep in the kernel of at most `most_ns`: it ends early when `fd_a` or
// `fd_b` (-1: none) has input or has hung up, or a stop signal (StopSignalSet)
// arrives, and does not begin when a stop is already requested. The stop
// signals are blocked around that test and let in by ppoll itself, so one
// that comes after the test but before the sleep still ends it at once. A
// sleep of 0 or less returns at once. First, after a SIGCONT, the terminal's
// settings are applied again (ApplyTerminalAgainIfContinued: otherwise one
// atomic load).
void SleepInKernel(int64_t most_ns, int fd_a = -1, int fd_b = -1);

// The real IdleWait: the link's descriptor (Transport::InputDescriptor) and
// the keyboard's (standard input while it is the run's terminal), asked
// afresh before every wait, so that a link opened, closed or gone since is
// waited on as it is now; a key that the keyboard holds back ends the sleep
// when it is due.
class KernelIdleWait final : public IdleWait {
 public:
  KernelIdleWait(Transport& link, const TerminalKeyboard& keyboard)
      : link_(link), keyboard_(keyboard) {}

  void WaitForInput(int64_t most_ns) override;
  void Sleep(int64_t most_ns) override { SleepInKernel(most_ns); }

 private:
  Transport& link_;
  const TerminalKeyboard& keyboard_;
};

}  // namespace telclock::platform
