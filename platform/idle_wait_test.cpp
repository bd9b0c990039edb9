#include "platform/idle_wait.h"

#include <fcntl.h>
#include <pty.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "app/stop.h"
#include "app/transport.h"
#include "platform/keyboard.h"
#include "platform/monotonic.h"
#include "platform/signals.h"

namespace telclock::platform {
namespace {

// A sleep that is not ended early takes this long: far above anything a
// wake-up takes, so that a test that waits for it to end early fails by its
// length, not by a timing bound.
constexpr int64_t kLongNs = 20'000'000'000;
constexpr int64_t kMs = 1'000'000;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    CloseWriteEnd();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  int ReadEnd() const { return fds_[0]; }
  void Put(char c) { EXPECT_EQ(write(fds_[1], &c, 1), 1); }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// How long a sleep took, in nanoseconds.
template <typename F>
int64_t Took(F sleep) {
  const int64_t start = MonotonicNs();
  sleep();
  return MonotonicNs() - start;
}

TEST(SleepInKernelTest, EndsWhenADescriptorHasInputOrHangsUp) {
  static const struct {
    const char* name;
    bool first;  // the descriptor given first, else second
    bool hang_up;
  } cases[] = {
      {"input on the first", true, false},
      {"input on the second", false, false},
      {"the first hung up", true, true},
  };
  for (const auto& c : cases) {
    Pipe ready;
    if (c.hang_up) {
      ready.CloseWriteEnd();
    } else {
      ready.Put('x');
    }
    Pipe quiet;
    const int a = c.first ? ready.ReadEnd() : quiet.ReadEnd();
    const int b = c.first ? quiet.ReadEnd() : ready.ReadEnd();
    EXPECT_LT(Took([&] { SleepInKernel(kLongNs, a, b); }), kLongNs / 2) << c.name;
  }
}

TEST(SleepInKernelTest, SleepsItsTimeWhenNothingComes) {
  Pipe quiet;
  EXPECT_GE(Took([&] { SleepInKernel(20 * kMs, quiet.ReadEnd(), -1); }), 20 * kMs);
  EXPECT_GE(Took([] { SleepInKernel(5 * kMs); }), 5 * kMs);
  // Nothing to sleep for: no sleep at all.
  EXPECT_LT(Took([] { SleepInKernel(0); }), kLongNs / 2);
  EXPECT_LT(Took([] { SleepInKernel(-kLongNs); }), kLongNs / 2);
}

// Each case in a child process (a death test), so that the handlers and the
// stop request stay there.
TEST(SleepInKernelDeathTest, AStopSignalIsNeverLost) {
  static const struct {
    const char* name;
    int how;
  } cases[] = {
      // Asked for before the sleep: it does not begin.
      {"requested before", 0},
      // Sent while the caller holds the signal back: pending when the
      // request is tested, it is let in by the sleep itself and ends it.
      {"pending at the test", 1},
      // Sent by another thread while the sleep is under way.
      {"during the sleep", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InstallStopSignals();
          const pthread_t self = pthread_self();
          std::thread sender;
          if (c.how == 0) raise(SIGUSR1);
          if (c.how == 1) {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
            raise(SIGUSR1);
            if (g_stop_signal != 0) _exit(3);  // held back: not yet delivered
          }
          if (c.how == 2) {
            sender = std::thread([self] {
              usleep(50'000);
              pthread_kill(self, SIGUSR1);
            });
          }
          const int64_t took = Took([] { SleepInKernel(kLongNs); });
          if (sender.joinable()) sender.join();
          if (g_stop_signal != SIGUSR1) _exit(4);
          _exit(took < kLongNs / 2 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// The descriptors of the real wait are the link's and the keyboard's as
// they are at each wait.
class PipeLink final : public Transport {
 public:
  void Open(std::string_view) override {}
  void DiscardInput() override {}
  void SendChar(char) override {}
  int32_t CharsWaiting() override { return 0; }
  std::string ReadChar() override { return {}; }
  int InputDescriptor() override { return fd; }
  void Close() override {}
  int fd = -1;
};

TEST(KernelIdleWaitTest, WakesOnTheLinkAsItIsNow) {
  PipeLink link;
  Pipe line;
  TerminalKeyboard no_keyboard(line.ReadEnd());  // a pipe is no terminal
  ASSERT_EQ(no_keyboard.InputDescriptor(), -1);
  KernelIdleWait wait(link, no_keyboard);

  // No link yet: the wait is its time, though the line has input.
  line.Put('x');
  EXPECT_GE(Took([&] { wait.WaitForInput(10 * kMs); }), 10 * kMs);
  // Opened: the input ends the wait at once.
  link.fd = line.ReadEnd();
  EXPECT_LT(Took([&] { wait.WaitForInput(kLongNs); }), kLongNs / 2);
  // A pause is woken by nothing but its time.
  EXPECT_GE(Took([&] { wait.Sleep(10 * kMs); }), 10 * kMs);
}

// A lone Esc is held back 50 ms to tell it from a key's sequence: a wait
// that begins while it is held ends when it is due, not at its own end.
TEST(KernelIdleWaitTest, EndsWhenAKeyHeldBackIsDue) {
  int typist = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&typist, &terminal, nullptr, nullptr, nullptr), 0);
  {
    TerminalKeyboard keyboard(terminal);
    ASSERT_TRUE(keyboard.Active());
    PipeLink link;
    KernelIdleWait wait(link, keyboard);
    EXPECT_EQ(keyboard.HeldKeyDueInNs(), -1);
    ASSERT_EQ(write(typist, "\x1b", 1), 1);
    const int64_t typed = MonotonicNs();
    while (keyboard.HeldKeyDueInNs() < 0 && MonotonicNs() - typed < 1'000 * kMs) {
      ASSERT_EQ(keyboard.PollKey(), "");
      usleep(1'000);
    }
    const int64_t due = keyboard.HeldKeyDueInNs();
    ASSERT_GE(due, 0);
    EXPECT_LE(due, 50 * kMs);
    EXPECT_LT(Took([&] { wait.WaitForInput(kLongNs); }), kLongNs / 2);
    EXPECT_EQ(keyboard.PollKey(), "\x1b");
    EXPECT_EQ(keyboard.HeldKeyDueInNs(), -1);
  }
  close(typist);
  close(terminal);
}

}  // namespace
}  // namespace telclock::platform
