#include "platform/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/idle_wait.h"
#include "platform/signals.h"

namespace telclock::platform {
namespace {

using std::chrono::steady_clock;

// A real pseudo-terminal: the keyboard reads the terminal side, the test
// types on the other.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&typist_, &terminal_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(terminal_, &before_), 0);
  }
  void TearDown() override {
    if (typist_ >= 0) close(typist_);
    close(terminal_);
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(typist_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Polls until `count` keys have come (or two seconds have passed), then
  // a little longer for any key that should not be there (bytes left over
  // from a sequence come out within the 50 ms of an Esc).
  static std::vector<std::string> Keys(TerminalKeyboard& keyboard, size_t count) {
    std::vector<std::string> keys;
    auto deadline = steady_clock::now() + std::chrono::seconds(2);
    bool settling = false;
    while (steady_clock::now() < deadline) {
      std::string key = keyboard.PollKey();
      if (!key.empty()) keys.push_back(key);
      if (keys.size() >= count && !settling) {
        settling = true;
        deadline = steady_clock::now() + std::chrono::milliseconds(150);
      }
    }
    return keys;
  }

  int typist_ = -1;
  int terminal_ = -1;
  termios before_{};
};

std::string Ext(int code) { return std::string(1, '\0') + static_cast<char>(code); }

TEST_F(KeyboardTest, DecodesKeysAndSequences) {
  static const struct {
    const char* name;
    std::string typed;
    std::vector<std::string> keys;
  } cases[] = {
      {"ordinary keys, Enter as carriage return", "a1\r", {"a", "1", "\r"}},
      {"cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[D", {Ext(72), Ext(80), Ext(77), Ext(75)}},
      {"application cursor keys and F1-F4", "\x1bOA\x1bOP\x1bOS", {Ext(72), Ext(59), Ext(62)}},
      {"home and end, both forms", "\x1b[H\x1b[F\x1b[1~\x1b[4~", {Ext(71), Ext(79), Ext(71), Ext(79)}},
      {"function keys F5 and F10", "\x1b[15~\x1b[21~", {Ext(63), Ext(68)}},
      {"modified keys give the plain key", "\x1b[1;5C", {Ext(77)}},
      {"the Linux console's F1", "\x1b[[A", {Ext(59)}},
      {"an unknown sequence is consumed whole", "\x1b[200;7;9yq", {Ext(0), "q"}},
      {"Alt with a letter", "\x1bx", {Ext(45)}},
      {"Ctrl-Z is an ordinary byte", "\x1a", {"\x1a"}},
      {"Esc Esc: the first is Esc", "\x1b\x1b[A", {"\x1b", Ext(72)}},
      {"a lone Esc", "\x1b", {"\x1b"}},
  };
  for (const auto& c : cases) {
    TerminalKeyboard keyboard(terminal_);
    ASSERT_TRUE(keyboard.Active());
    Type(c.typed);
    EXPECT_EQ(Keys(keyboard, c.keys.size()), c.keys) << c.name;
  }
}

TEST_F(KeyboardTest, LoneEscWaitsForWhatMayFollow) {
  TerminalKeyboard keyboard(terminal_);
  const auto typed = steady_clock::now();
  Type("\x1b");
  const std::vector<std::string> keys = Keys(keyboard, 1);
  const auto elapsed = steady_clock::now() - typed;
  EXPECT_EQ(keys, std::vector<std::string>{"\x1b"});
  EXPECT_GE(elapsed, std::chrono::milliseconds(50));
}

// What was typed before a wait settles is complete at the wait's first poll:
// a lone Esc is the Esc key at once, and what is typed after it is a key of
// its own, never the rest of its sequence.
TEST_F(KeyboardTest, KeysTypedBeforeAWaitAreCompleteAtItsFirstPoll) {
  static const struct {
    const char* name;
    std::string before, after;
    std::vector<std::string> keys;  // the first from the first poll
  } cases[] = {
      {"a lone Esc", "\x1b", "", {"\x1b"}},
      {"an Esc and then a sequence's rest", "\x1b", "[A", {"\x1b", "[", "A"}},
      {"a whole sequence", "\x1b[A", "", {Ext(72)}},
      {"an unfinished sequence", "\x1b[1;", "5C", {Ext(0), "5", "C"}},
      {"keys after it keep the 50 ms", "x", "\x1b[B", {"x", Ext(80)}},
  };
  for (const auto& c : cases) {
    TerminalKeyboard keyboard(terminal_);
    Type(c.before);
    // The bytes are in the terminal before the settling reads them.
    pollfd typed{terminal_, POLLIN, 0};
    ASSERT_EQ(poll(&typed, 1, 5000), 1) << c.name;
    keyboard.SettleTypedKeys();
    if (!c.after.empty()) Type(c.after);
    EXPECT_EQ(keyboard.PollKey(), c.keys.front()) << c.name;
    std::vector<std::string> keys = {c.keys.front()};
    for (const std::string& key : Keys(keyboard, c.keys.size() - 1)) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST_F(KeyboardTest, SettingsWhileActiveAndRestored) {
  {
    TerminalKeyboard keyboard(terminal_);
    termios now{};
    ASSERT_EQ(tcgetattr(terminal_, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(now.c_lflag & ISIG, 0u);  // Ctrl-C stays SIGINT
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(now.c_cc[VSUSP], _POSIX_VDISABLE);
    EXPECT_EQ(now.c_cc[VINTR], before_.c_cc[VINTR]);
    EXPECT_EQ(now.c_cc[VMIN], 0);
    EXPECT_EQ(now.c_cc[VTIME], 0);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(terminal_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_cc[VSUSP], before_.c_cc[VSUSP]);
  EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
}

TEST_F(KeyboardTest, EmergencyRestorePutsTheSettingsBack) {
  TerminalKeyboard keyboard(terminal_);
  EmergencyRestoreKeyboard();
  termios now{};
  ASSERT_EQ(tcgetattr(terminal_, &now), 0);
  EXPECT_EQ(now.c_lflag, before_.c_lflag);
  EXPECT_EQ(now.c_cc[VSUSP], before_.c_cc[VSUSP]);
}

// Stopped (SIGSTOP) and continued, the run may find the terminal in the
// shell's canonical mode: a key without a line end is there to read, but a
// read would wait for the line end. The keyboard never waits, and once it
// has seen the continue it applies its own settings again and takes the key.
TEST_F(KeyboardTest, NeverWaitsAndAppliesItsSettingsAgainWhenContinued) {
  TerminalKeyboard keyboard(terminal_);
  ASSERT_TRUE(keyboard.Active());
  ASSERT_EQ(tcsetattr(terminal_, TCSANOW, &before_), 0);  // what the shell does
  Type("x");
  // A read that waited would return only at this line end, 2 s from now.
  std::thread late_line_end([this] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Type("\n");
  });
  const auto start = steady_clock::now();
  const std::string key = keyboard.PollKey();
  const auto waited = steady_clock::now() - start;
  EXPECT_EQ(key, "");
  EXPECT_LT(waited, std::chrono::seconds(1)) << "the key poll waited for a line end";

  g_continue_count = g_continue_count + 1;  // as the SIGCONT handler counts
  const std::vector<std::string> keys = Keys(keyboard, 1);
  late_line_end.join();
  ASSERT_FALSE(keys.empty()) << "the key never came";
  EXPECT_EQ(keys.front(), "x");
  termios now{};
  ASSERT_EQ(tcgetattr(terminal_, &now), 0);
  EXPECT_EQ(now.c_lflag & ICANON, 0u);
  EXPECT_EQ(now.c_cc[VSUSP], _POSIX_VDISABLE);
}

// A terminal whose other side has gone (no SIGHUP: it is not the run's
// controlling terminal) reports its hang-up at every poll. The keyboard stops
// offering its descriptor once it has seen that, so that a wait on it sleeps
// its slice instead of returning at once, pass after pass.
TEST_F(KeyboardTest, AHungUpTerminalIsNoLongerWaitedOn) {
  TerminalKeyboard keyboard(terminal_);
  ASSERT_TRUE(keyboard.Active());
  EXPECT_EQ(keyboard.InputDescriptor(), terminal_);
  close(typist_);
  typist_ = -1;
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(keyboard.PollKey(), "");
  EXPECT_EQ(keyboard.InputDescriptor(), -1);
  const auto start = steady_clock::now();
  SleepInKernel(50'000'000, -1, keyboard.InputDescriptor());
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(45));
  // The terminal's settings are still put back at the end.
  keyboard.Restore();
  EXPECT_FALSE(keyboard.Active());
}

TEST(KeyboardWithoutTerminalTest, NeverHasAKey) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  TerminalKeyboard keyboard(fds[0]);
  EXPECT_FALSE(keyboard.Active());
  EXPECT_EQ(keyboard.PollKey(), "");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace telclock::platform
