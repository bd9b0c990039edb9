#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <time.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "app/console.h"
#include "app/stop.h"
#include "platform/bounded_writer.h"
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
  static const int signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ};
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

double Seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A pipe nobody reads, filled up: the next write to it blocks.
void FillUp(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  static const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

// nohup: a signal ignored when the program starts stays ignored, and is
// ignored again after the run; the others are handled and then given back.
TEST(SignalsDeathTest, IgnoredAtEntryStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        InstallStopSignals();
        raise(SIGHUP);
        if (g_stop_signal != 0) _exit(1);
        struct sigaction usr1 {};
        sigaction(SIGUSR1, nullptr, &usr1);
        if (usr1.sa_handler == SIG_DFL) _exit(2);
        RestoreDefaultSignals();
        struct sigaction hup {};
        sigaction(SIGHUP, nullptr, &hup);
        sigaction(SIGUSR1, nullptr, &usr1);
        if (hup.sa_handler != SIG_IGN) _exit(3);
        if (usr1.sa_handler != SIG_DFL) _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGTSTP from outside is refused; SIGCONT is counted.
TEST(SignalsDeathTest, SuspendIsRefusedAndContinueCounted) {
  EXPECT_EXIT(
      {
        InstallStopSignals();
        const int before = ContinueCount();
        raise(SIGTSTP);  // would stop the process here
        raise(SIGCONT);
        _exit(ContinueCount() == before + 1 && g_stop_signal == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A write blocked on a full pipe ends when a stop signal comes (here SIGALRM,
// a stop signal too), within the half second the output gets after a stop;
// the write reports that it could not finish.
TEST(SignalsDeathTest, StopSignalEndsABlockedWrite) {
  for (const bool own_description : {true, false}) {
    OutputPipe out;
    ASSERT_TRUE(out.ok());
    EXPECT_EXIT(
        {
          InstallStopSignals();
          FillUp(out.WriteEnd());
          OutputFd target = own_description ? OpenOutput(out.WriteEnd()) : OutputFd{};
          target.fd = out.WriteEnd();
          alarm(1);
          const double start = Seconds();
          const bool written = WriteOut(target, "more", 4);
          const double took = Seconds() - start;
          if (written || g_stop_signal != SIGALRM) _exit(1);
          // A write that waited for the reader would never have returned.
          _exit(took < 5 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << (own_description ? "non-blocking description" : "the descriptor itself");
  }
}

// The second signal's restore does not wait for an output that takes nothing.
TEST(SignalsDeathTest, SecondSignalEndsEvenWithTheOutputFull) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  EXPECT_EXIT(
      {
        InstallStopSignals();
        DrawSomething(out.WriteEnd());
        FillUp(out.WriteEnd());
        raise(SIGTERM);
        raise(SIGTERM);
        _exit(2);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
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
