#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "app/console.h"
#include "app/stop.h"
#include "platform/terminal.h"
#include "testing/output_pipe.h"

namespace telclock::platform {
namespace {

using telclock::testing::OutputPipe;

// A screen drawn in the child, so that its restore bytes are ready.
void DrawSomething(int fd) {
  static ScreenRenderer renderer(fd, 25, 80);
  static Console console(&renderer);
  console.WriteLine("drawn");
}

constexpr char kRestoreEnd[] = "\x1b[2H\x1b[?7h";

// Each case runs in a child process of its own (a death test), so that the
// handlers and the stop request do not leak into other tests.
TEST(SignalsDeathTest, FirstSignalAsksToStopSecondEndsAtOnce) {
  static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int s : signals) {
    OutputPipe out;
    ASSERT_TRUE(out.ok());
    EXPECT_EXIT(
        {
          InstallStopSignals();
          DrawSomething(out.WriteEnd());
          raise(s);
          // The first signal only records the request; the run goes on.
          if (g_stop_signal != s) _exit(1);
          raise(s);
          _exit(2);  // not reached: the second signal ends the process
        },
        ::testing::ExitedWithCode(128 + s), "")
        << s;
    const std::string bytes = out.Take();
    EXPECT_TRUE(bytes.ends_with(kRestoreEnd)) << s;
  }
}

TEST(SignalsDeathTest, CrashRestoresTheTerminalFirst) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  EXPECT_EXIT(
      {
        InstallStopSignals();
        DrawSomething(out.WriteEnd());
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(out.Take().ends_with(kRestoreEnd));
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
