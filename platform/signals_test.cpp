#include "platform/signals.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/console.h"
#include "app/stop.h"
#include "platform/bounded_writer.h"
#include "platform/keyboard.h"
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

// SIGTSTP from outside is refused, and so are the terminal's own stops of a
// run in the background (SIGTTOU for a write or a change of its settings,
// SIGTTIN for a read); SIGCONT is counted.
TEST(SignalsDeathTest, SuspendIsRefusedAndContinueCounted) {
  for (const int s : {SIGTSTP, SIGTTOU, SIGTTIN}) {
    EXPECT_EXIT(
        {
          InstallStopSignals();
          struct sigaction now {};
          sigaction(s, nullptr, &now);
          // Checked first: the default would stop the process here for good.
          if (now.sa_handler != SIG_IGN) _exit(2);
          const int before = ContinueCount();
          raise(s);
          raise(SIGCONT);
          _exit(ContinueCount() == before + 1 && g_stop_signal == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << strsignal(s);
  }
}

// After SIGCONT the next pass of a wait applies the keyboard's settings and
// the screen's modes again, each once; before it, and after it, a pass costs
// nothing and sends nothing.
TEST(SignalsDeathTest, ContinueAppliesTheTerminalAgainAtTheNextPass) {
  EXPECT_EXIT(
      {
        InstallStopSignals();
        int typist = -1;
        int terminal = -1;
        if (openpty(&typist, &terminal, nullptr, nullptr, nullptr) != 0) _exit(10);
        termios shell{};
        tcgetattr(terminal, &shell);
        OutputPipe out;
        TerminalKeyboard keyboard(terminal);
        if (!keyboard.Active()) _exit(11);
        ScreenRenderer renderer(out.WriteEnd(), 25, 80);
        Console console(&renderer);
        console.WriteLine("drawn");
        console.SetCursor(false);
        out.Take();
        tcsetattr(terminal, TCSANOW, &shell);  // what the shell does while the run is stopped
        ApplyTerminalAgainIfContinued();
        termios now{};
        tcgetattr(terminal, &now);
        if ((now.c_lflag & ICANON) == 0 || !out.Take().empty()) _exit(1);
        raise(SIGCONT);
        ApplyTerminalAgainIfContinued();
        tcgetattr(terminal, &now);
        if ((now.c_lflag & (ICANON | ECHO)) != 0 || now.c_cc[VSUSP] != _POSIX_VDISABLE) _exit(2);
        // Auto-wrap off, the block cursor, the scrolling region, the cursor
        // kept hidden.
        if (out.Take() != "\x1b[?7l\x1b[2 q\x1b[1;24r\x1b[?25l") _exit(3);
        ApplyTerminalAgainIfContinued();
        if (!out.Take().empty()) _exit(4);
        _exit(0);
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

// The crashes, each as the processor raises it (and one sent by the program).
constexpr uintptr_t kBadAddress = 0x5ea1;

void FaultOnAnAddress() { *reinterpret_cast<volatile char*>(kBadAddress) = 1; }

// Touches a page mapped beyond the end of its (empty) file, at kBadPage.
constexpr uintptr_t kBadPage = 0x5ea10000;

void FaultOnAPageBeyondItsFile() {
  char name[] = "/tmp/signals_test.XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  void* page = mmap(reinterpret_cast<void*>(kBadPage), 4096, PROT_READ,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (page != reinterpret_cast<void*>(kBadPage)) _exit(101);
  (void)*static_cast<volatile char*>(page);
}

volatile int g_quotient;

__attribute__((no_sanitize_undefined)) void DivideByZero() {
  // Every part volatile: an unused quotient is dropped, and 1 / x compiles
  // to a comparison.
  volatile int dividend = 1000;
  volatile int zero = 0;
  g_quotient = dividend / zero;
}

// The handling that came before the run's: says what it was given.
extern "C" void ReportCrash(int n, siginfo_t* info, void*) {
  char line[96];
  const int length =
      std::snprintf(line, sizeof line, "signal %d code %d address %#lx\n", n, info->si_code,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->si_addr)));
  if (write(2, line, static_cast<size_t>(length)) < 0) _exit(4);
  _exit(3);
}

// A fault reaches the earlier handling as the fault itself: the processor's
// own report (a positive code) and, where there is one, the address that
// faulted; not a signal that the run raised again, which would carry the
// run's process id where the address should be. A crash signal sent by a
// process reaches it too. The terminal is put back first each time.
TEST(SignalsDeathTest, ACrashReachesTheEarlierHandlingAsItCame) {
  static const struct {
    const char* name;
    int signal;
    void (*crash)();
    const char* report;  // the earlier handler's line
  } kCases[] = {
      {"bad address", SIGSEGV, [] { FaultOnAnAddress(); },
       "signal 11 code [1-9][0-9]* address 0x5ea1\n"},
      {"page beyond its file", SIGBUS, [] { FaultOnAPageBeyondItsFile(); },
       "signal 7 code [1-9][0-9]* address 0x5ea10000\n"},
      {"division by zero", SIGFPE, [] { DivideByZero(); }, "signal 8 code [1-9][0-9]* address"},
      {"illegal instruction", SIGILL, [] { __builtin_trap(); }, "signal 4 code [1-9][0-9]* address"},
      {"sent", SIGSEGV, [] { raise(SIGSEGV); }, "signal 11 code -6 address"},
  };
  for (const auto& c : kCases) {
    OutputPipe out;
    ASSERT_TRUE(out.ok());
    EXPECT_EXIT(
        {
          struct sigaction report {};
          report.sa_sigaction = ReportCrash;
          report.sa_flags = SA_SIGINFO;
          sigemptyset(&report.sa_mask);
          sigaction(c.signal, &report, nullptr);
          InstallStopSignals();
          DrawSomething(out.WriteEnd());
          c.crash();
          _exit(2);
        },
        ::testing::ExitedWithCode(3), c.report)
        << c.name;
    EXPECT_TRUE(out.Take().ends_with(kRestoreEnd)) << c.name;
  }
}

// Frames of a kilobyte each, deeper and deeper while `g_deeper` holds.
volatile bool g_deeper = true;

__attribute__((noinline)) int Recurse(volatile char* caller) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(caller[0] + 1);
  return g_deeper ? Recurse(frame) + frame[0] : frame[0];
}

// A stack that has run out faults in its guard page, where no handler could
// run on the stack itself: the handlers have their own, and the terminal is
// put back before the fault ends the process.
TEST(SignalsDeathTest, AStackOverflowStillRestoresTheTerminal) {
  OutputPipe out;
  ASSERT_TRUE(out.ok());
  EXPECT_DEATH(
      {
        InstallStopSignals();
        DrawSomething(out.WriteEnd());
        volatile char start[1] = {0};
        _exit(Recurse(start) == 0 ? 2 : 3);
      },
      "");
  EXPECT_TRUE(out.Take().ends_with(kRestoreEnd));
}

// With nothing before the run's handling, the fault ends the process under
// the default action, or under the sanitizer's report, which names the
// address that faulted.
TEST(SignalsDeathTest, AFaultEndsUnderTheDefaultWithItsAddress) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_DEATH(
      {
        InstallStopSignals();
        FaultOnAnAddress();
      },
      "SEGV on unknown address (0x)?0*5ea1");
#else
  EXPECT_EXIT(
      {
        InstallStopSignals();
        FaultOnAnAddress();
        _exit(2);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
#endif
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
