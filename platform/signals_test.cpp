#include "platform/signals.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "app/stop.h"

namespace telclock::platform {
namespace {

// Each case runs in a child process of its own (a death test), so that the
// handlers and the stop request do not leak into other tests.
TEST(SignalsDeathTest, FirstSignalAsksToStopSecondEndsAtOnce) {
  static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int s : signals) {
    EXPECT_EXIT(
        {
          InstallStopSignals();
          raise(s);
          // The first signal only records the request; the run goes on.
          if (g_stop_signal != s) _exit(1);
          raise(s);
          _exit(2);  // not reached: the second signal ends the process
        },
        ::testing::ExitedWithCode(128 + s), "")
        << s;
  }
}

TEST(SignalsDeathTest, ClosedOutputDoesNotEndTheRun) {
  EXPECT_EXIT(
      {
        InstallStopSignals();
        int fds[2];
        if (pipe(fds) != 0) _exit(1);
        close(fds[0]);
        _exit(write(fds[1], "x", 1) < 0 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace telclock::platform
