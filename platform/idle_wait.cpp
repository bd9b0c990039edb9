#include "platform/idle_wait.h"

#include <poll.h>
#include <signal.h>

#include <ctime>

#include "app/stop.h"
#include "app/transport.h"
#include "platform/keyboard.h"
#include "platform/signals.h"

namespace telclock::platform {

void SleepInKernel(int64_t most_ns, int fd_a, int fd_b) {
  // Every idle pass of every wait comes here: after a SIGCONT the keyboard's
  // settings and the screen's modes are applied again at the first one.
  ApplyTerminalAgainIfContinued();
  if (most_ns <= 0) return;
  // The stop signals stay open everywhere else, so that they cut short the
  // calls that block (a drain, a write to a stopped terminal). Here they are
  // held back only from the test of the request to the sleep, which lets them
  // in again: one that arrives in between is delivered inside ppoll and ends
  // it, where a test followed by a plain sleep would miss it for a slice.
  const sigset_t& stop = StopSignalSet();
  sigset_t caller_mask;
  if (pthread_sigmask(SIG_BLOCK, &stop, &caller_mask) != 0) return;
  // The caller's mask with the stop signals let in, even where the caller
  // held them back.
  sigset_t open_mask = caller_mask;
  for (int s = 1; s < SIGRTMIN; ++s) {
    if (sigismember(&stop, s) == 1) sigdelset(&open_mask, s);
  }
  if (!StopRequested()) {
    pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};  // poll skips a -1
    const timespec slice{static_cast<time_t>(most_ns / 1'000'000'000),
                         static_cast<long>(most_ns % 1'000'000'000)};
    // EINTR (a stop signal, SIGCONT) and a ready descriptor end the sleep
    // alike: the loop's next pass finds out which.
    ppoll(fds, 2, &slice, &open_mask);
  }
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
}

void KernelIdleWait::WaitForInput(int64_t most_ns) {
  const int64_t key_due = keyboard_.HeldKeyDueInNs();
  if (key_due >= 0 && key_due < most_ns) most_ns = key_due;
  SleepInKernel(most_ns, link_.InputDescriptor(), keyboard_.InputDescriptor());
}

}  // namespace telclock::platform
