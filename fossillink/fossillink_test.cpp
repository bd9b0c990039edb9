// FossilLink over the recording FOSSIL driver: the driver calls behind each
// Transport operation, the bring-up check and its message, and the shutdown
// on every way out of a run.
#include "fossillink/fossillink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/local_clock.h"
#include "app/program.h"
#include "app/report.h"
#include "app/settings.h"
#include "app/stop.h"
#include "fossil/fossil.h"
#include "fossildriver/linux_driver.h"
#include "testing/fake_idle_wait.h"
#include "testing/fake_keyboard.h"
#include "testing/manual_time_source.h"
#include "testing/recording_fossil_driver.h"

namespace telclock {
namespace {

using testing::ClockMovingWait;
using testing::FakeKeyboard;
using testing::LocalNoonNs;
using testing::ManualTimeSource;
using testing::RecordedFossilCall;
using testing::RecordingFossilDriver;

constexpr int kScreenFunction = 0x13;
constexpr int kInit = 0x04;
constexpr int kCtrlCK = 0x10;
constexpr int kSetParams = 0x00;
constexpr int kFlowControl = 0x0F;
constexpr int kDtr = 0x06;
constexpr int kDeinit = 0x05;
constexpr int kPurgeInput = 0x0A;
constexpr int kInfo = 0x1B;
constexpr int kRead = 0x18;
constexpr int kWrite = 0x19;

int Al(const RecordedFossilCall& call) { return call.in.ax & 0xFF; }

std::string Trim(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Runs `action`, which must end the run, and returns the exit status it gave.
int EndStatus(const std::function<void()>& action) {
  try {
    action();
  } catch (const RunEnded& end) {
    return end.status;
  }
  ADD_FAILURE() << "the run did not end";
  return -1;
}

// The two calls of the shutdown, DTR low and the release, on `port`, as the
// last calls of the run and the only ones of their kind.
::testing::AssertionResult EndsWithShutdown(const RecordingFossilDriver& driver, int port) {
  const auto& calls = driver.calls;
  if (calls.size() < 2) return ::testing::AssertionFailure() << calls.size() << " calls";
  const RecordedFossilCall& dtr = calls[calls.size() - 2];
  const RecordedFossilCall& release = calls.back();
  if (dtr.Function() != kDtr || Al(dtr) != 0 || dtr.in.dx != port) {
    return ::testing::AssertionFailure()
           << "next to last call " << dtr.Function() << " AL " << Al(dtr) << " DX " << dtr.in.dx;
  }
  if (release.Function() != kDeinit || Al(release) != 0 || release.in.dx != port) {
    return ::testing::AssertionFailure() << "last call " << release.Function() << " AL "
                                         << Al(release) << " DX " << release.in.dx;
  }
  if (driver.Count(kDtr) != 1 || driver.Count(kDeinit) != 1) {
    return ::testing::AssertionFailure() << driver.Count(kDtr) << " DTR calls, "
                                         << driver.Count(kDeinit) << " releases";
  }
  return ::testing::AssertionSuccess();
}

class FossilLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FossilResetState();
    g_stop_signal = 0;
  }
  void TearDown() override {
    FossilResetState();
    g_stop_signal = 0;
  }

  // The bring-up message as CheckFossilError leaves it, from row 1: an empty
  // row, the message with the number and its trailing blank in blinking
  // light red, an empty row, and bright white for what follows.
  void ExpectBringUpMessage(const Console& console, int port, const std::string& context) {
    const std::string message = "Error initializing FOSSIL port " + std::to_string(port) + " ";
    EXPECT_EQ(Trim(console.RowText(1)), "") << context;
    EXPECT_EQ(console.RowText(2).substr(0, message.size()), message) << context;
    EXPECT_EQ(Trim(console.RowText(2)), Trim(message)) << context;
    for (int c = 1; c <= static_cast<int>(message.size()); ++c) {
      EXPECT_TRUE(console.At(2, c).fg == 12 && console.At(2, c).blink)
          << context << ": column " << c;
    }
    EXPECT_NE(console.At(2, static_cast<int>(message.size()) + 1).fg, 12) << context;
    EXPECT_EQ(Trim(console.RowText(3)), "") << context;
    EXPECT_EQ(console.Row(), 4) << context;
    EXPECT_EQ(console.Column(), 1) << context;
    EXPECT_EQ(console.Foreground(), 15) << context;
  }

  Console console_;
  RecordingFossilDriver driver_;
};

TEST_F(FossilLinkTest, OpenBringsThePortUpWithItsLineSettings) {
  static const struct {
    const char* text;
    int port;
  } cases[] = {{"0", 0}, {"3", 3}, {"7", 7}, {"A", 0}, {"-", 0}};
  const size_t sign_on = FossilSignOn().size() + 2;  // and CR LF
  for (const auto& c : cases) {
    FossilResetState();
    driver_ = RecordingFossilDriver();
    FossilLink link(console_, driver_);
    link.Open(c.text);
    EXPECT_EQ(link.port(), c.port) << c.text;
    EXPECT_EQ(FossilErrorCode, 0) << c.text;

    std::vector<int> expected(sign_on, kScreenFunction);
    expected.insert(expected.end(), {kInit, kCtrlCK, kSetParams, kFlowControl});
    EXPECT_EQ(driver_.Functions(), expected) << c.text;
    EXPECT_EQ(driver_.screen, FossilSignOn() + "\r\n") << c.text;
    for (const RecordedFossilCall& call : driver_.calls) {
      if (call.Function() != kScreenFunction) {
        EXPECT_EQ(call.in.dx, c.port) << c.text;
      }
    }
    const auto& calls = driver_.calls;
    EXPECT_EQ(calls[sign_on].in.bx, 0x4F50) << c.text;
    EXPECT_EQ(Al(calls[sign_on + 2]), 0x83) << c.text << ": 1200 bit/s, 8N1";
    EXPECT_EQ(Al(calls[sign_on + 3]), 0xF2) << c.text << ": CTS/RTS";
    // The identification line goes through the driver, not the console.
    EXPECT_EQ(Trim(console_.RowText(1)), "") << c.text;
  }
}

// The status follows the driver's answer about its refusal; what the run's
// report holds does not change it.
TEST_F(FossilLinkTest, OpenThatFailsShowsTheMessageAndShutsDown) {
  static const struct {
    const char* text;
    int port;
    bool driver_called;  // ports 8 and 9 fail the library's own test
    int refusal;         // the errno of the refusal, as the driver tells it
    int reported;        // an errno already in the run's report
    int status;
  } cases[] = {{"1", 1, true, 0, 0, 68},      {"0", 0, true, ENOENT, 0, 68},
               {"2", 2, true, EACCES, 0, 70}, {"3", 3, true, EPERM, 0, 70},
               {"4", 4, true, 0, EACCES, 68}, {"5", 5, true, ENOENT, EPERM, 68},
               {"6", 6, true, EACCES, ENOENT, 70},
               {"8", 8, false, 0, 0, 68},     {"9", 9, false, 0, 0, 68}};
  for (const auto& c : cases) {
    FossilResetState();
    ResetReport();
    console_ = Console();
    driver_ = RecordingFossilDriver();
    driver_.init_answer = 0;  // no driver serves the port
    driver_.init_refusal_errno = c.refusal;
    if (c.reported != 0) ReportDeviceRefusal("/dev/ttyS" + std::to_string(c.port), c.reported);
    FossilLink link(console_, driver_);
    EXPECT_EQ(EndStatus([&] { link.Open(c.text); }), c.status) << c.text;
    ExpectBringUpMessage(console_, c.port, c.text);
    if (c.driver_called) {
      EXPECT_EQ(driver_.Count(kInit), 1) << c.text;
      EXPECT_EQ(driver_.Count(kSetParams) + driver_.Count(kFlowControl), 0) << c.text;
      EXPECT_TRUE(EndsWithShutdown(driver_, c.port)) << c.text;
    } else {
      EXPECT_TRUE(driver_.calls.empty()) << c.text << ": " << driver_.calls.size() << " calls";
      EXPECT_EQ(driver_.screen, "") << c.text;
    }
  }
}

// Any error state but (0, 0) is a failed step, and the message is the same
// whatever the code: it names the link's port, never the code.
TEST_F(FossilLinkTest, CheckFossilErrorReportsAnyErrorState) {
  static const struct {
    int16_t code;
    int16_t port;
  } cases[] = {{-1, 2}, {-2, 8}, {-3, 2}, {-4, 2}, {-5, 2}, {-6, 2}, {0, 2}, {-1, 0}};
  for (const auto& c : cases) {
    const std::string context = std::to_string(c.code) + "/" + std::to_string(c.port);
    FossilResetState();
    console_ = Console();
    driver_ = RecordingFossilDriver();
    FossilLink link(console_, driver_);
    link.Open("2");
    driver_.calls.clear();
    FossilErrorCode = c.code;
    FossilErrorPort = c.port;
    EXPECT_EQ(EndStatus([&] { link.CheckFossilError(); }), 68) << context;
    ExpectBringUpMessage(console_, 2, context);
    EXPECT_EQ(console_.RowText(2).find(std::to_string(c.code) + " "), std::string::npos)
        << context << ": the code is shown";
    EXPECT_TRUE(EndsWithShutdown(driver_, 2)) << context;
    EXPECT_EQ(driver_.calls.size(), 2u) << context;
  }

  // A clear error state: nothing happens.
  FossilResetState();
  console_ = Console();
  driver_ = RecordingFossilDriver();
  FossilLink link(console_, driver_);
  link.CheckFossilError();
  EXPECT_TRUE(driver_.calls.empty());
  EXPECT_EQ(console_.Row(), 1);
}

TEST_F(FossilLinkTest, EachOperationIsItsDriverCalls) {
  static const struct {
    const char* name;
    std::function<void(FossilLink&, RecordingFossilDriver&)> act;
    std::vector<int> functions;
  } cases[] = {
      {"DiscardInput", [](FossilLink& l, RecordingFossilDriver&) { l.DiscardInput(); },
       {kPurgeInput}},
      {"SendChar",
       [](FossilLink& l, RecordingFossilDriver& d) {
         l.SendChar('\r');
         EXPECT_EQ(d.output, "\r");
         EXPECT_EQ(d.calls.back().in.cx, 1);
       },
       {kInfo, kWrite}},
      {"CharsWaiting",
       [](FossilLink& l, RecordingFossilDriver& d) {
         d.input = "OK\r";
         EXPECT_EQ(l.CharsWaiting(), 3);
       },
       {kInfo}},
      // One character a read, asked for with a count of 1 each time.
      {"ReadChar",
       [](FossilLink& l, RecordingFossilDriver& d) {
         d.input = "OK";
         EXPECT_EQ(l.ReadChar(), "O");
         EXPECT_EQ(d.calls.back().in.cx, 1);
         EXPECT_EQ(l.ReadChar(), "K");
         EXPECT_EQ(d.calls.back().in.cx, 1);
       },
       {kInfo, kRead, kInfo, kRead}},
      {"ReadChar with nothing there",
       [](FossilLink& l, RecordingFossilDriver& d) {
         EXPECT_EQ(l.ReadChar(), "");
         EXPECT_EQ(d.calls.back().in.cx, 1);
         EXPECT_EQ(FossilErrorCode, 0);
       },
       {kInfo, kRead}},
  };
  for (const auto& c : cases) {
    FossilResetState();
    driver_ = RecordingFossilDriver();
    FossilLink link(console_, driver_);
    link.Open("5");
    driver_.calls.clear();
    c.act(link, driver_);
    EXPECT_EQ(driver_.Functions(), c.functions) << c.name;
    for (const RecordedFossilCall& call : driver_.calls) EXPECT_EQ(call.in.dx, 5) << c.name;
  }
}

// The error trap can end a run before the link was opened: the shutdown then
// asks for port 0, and a driver that never brought the port up touches no
// device and answers without an error.
TEST_F(FossilLinkTest, CloseBeforeOpenShutsPortZeroDown) {
  FossilLink link(console_, driver_);
  EXPECT_EQ(EndStatus([&] { link.Close(); }), 0);
  ASSERT_EQ(driver_.calls.size(), 2u);
  EXPECT_TRUE(EndsWithShutdown(driver_, 0));
  EXPECT_EQ(FossilErrorCode, 0);
  EXPECT_EQ(FossilErrorPort, 0);
  EXPECT_EQ(console_.Row(), 1);
  EXPECT_EQ(Trim(console_.RowText(1)), "");
}

TEST_F(FossilLinkTest, CloseBeforeOpenOpensNoDevice) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, slave.c_str(), IN_OPEN), 0);
  setenv("TELCLKFD_PORT0", slave.c_str(), 1);

  {
    LinuxFossilDriver driver(console_);
    FossilLink link(console_, driver);
    EXPECT_EQ(EndStatus([&] { link.Close(); }), 0);
    EXPECT_EQ(FossilErrorCode, 0);
    EXPECT_EQ(FossilErrorPort, 0);
  }
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "port 0's device was opened";
  unsetenv("TELCLKFD_PORT0");
  close(watch);
  close(master);
}

// ---------------------------------------------------------------------------
// Whole runs of telclkfd on the console model, with a modem played on the
// recording driver: every way out ends with DTR low and the release.

enum class Modem { kAbsent, kSilent, kBusy, kNoMark, kService };

class FossilRunTest : public FossilLinkTest {
 protected:
  FossilRunTest() : source_(LocalNoonNs()), clock_(source_) { source_.SetStep(1'000'000); }

  // Answers each command once its carriage return has been taken by the
  // driver, as the modem would.
  void Play(Modem modem) {
    if (modem == Modem::kAbsent) driver_.init_answer = 0;
    driver_.on_call = [this, modem, answered = 0, idle_calls = 0](const FossilRegs& regs) mutable {
      if ((regs.ax >> 8) == kDtr) sets_at_shutdown_ = source_.sets();
      const std::string& sent = driver_.output;
      if (modem == Modem::kSilent) return;
      if (answered == 0 && sent.ends_with("ATV1Q0E1Z\r")) {
        driver_.input += "ATV1Q0E1Z\r\r\nOK\r\n";
        answered = 1;
      } else if (answered == 1 && sent.ends_with(std::string(DefaultNumber()) + "\r")) {
        answered = 2;
        if (modem == Modem::kBusy) driver_.input += "\r\nBUSY\r\n";
        if (modem == Modem::kNoMark) driver_.input += "\r\nCONNECT 1200\r\nno mark\r\n";
        if (modem == Modem::kService) driver_.input += "\r\nCONNECT 1200\r\nheader *\r\n";
      } else if (answered == 2 && modem == Modem::kService && driver_.input.empty() &&
                 ++idle_calls > 4) {
        // The time line comes while the run waits for it, not before.
        driver_.input += "61396 356 172601 UTC *\r\n";
        answered = 3;
      }
      if (dial_stop_ != 0 && answered >= 1 && sent.find("ATDT") != std::string::npos) {
        g_stop_signal = dial_stop_;
      }
    };
  }

  int RunTelclkfd(const std::string& tail) {
    FossilLink link(console_, driver_);
    return RunProgram(kTelclkfd, tail, console_, link, clock_, keyboard_, wait_);
  }

  ManualTimeSource source_;
  LocalClock clock_;
  FakeKeyboard keyboard_;
  ClockMovingWait wait_{source_};
  int dial_stop_ = 0;
  int sets_at_shutdown_ = -1;
};

TEST_F(FossilRunTest, EveryWayOutShutsThePortDown) {
  static const struct {
    const char* name;
    Modem modem;
    const char* tail;
    int port;
    int stop;         // a signal that arrives during the dial wait
    int refuse_sets;  // the clock's refusal, for the error trap
    int status;
    bool clock_set;
  } cases[] = {
      {"bring-up failure", Modem::kAbsent, "/C3", 3, 0, 0, 68, false},
      {"no response", Modem::kSilent, "/C1", 1, 0, 0, 10, false},
      {"no connection", Modem::kBusy, "", 0, 0, 0, 11, false},
      {"no time data", Modem::kNoMark, "/C2", 2, 0, 0, 12, false},
      {"time set", Modem::kService, "/C4 /D+2", 4, 0, 0, 0, true},
      {"error trap", Modem::kService, "/C6", 6, 0, err::kPermissionDenied, 70, false},
      {"stop request", Modem::kService, "/C7", 7, SIGINT, 0, 128 + SIGINT, false},
  };
  for (const auto& c : cases) {
    FossilResetState();
    g_stop_signal = 0;
    console_ = Console();
    driver_ = RecordingFossilDriver();
    source_.RefuseSetsWith(c.refuse_sets);
    dial_stop_ = c.stop;
    sets_at_shutdown_ = -1;
    Play(c.modem);
    const int sets_before = source_.sets();

    EXPECT_EQ(RunTelclkfd(c.tail), c.status) << c.name;
    EXPECT_TRUE(EndsWithShutdown(driver_, c.port)) << c.name;
    for (const RecordedFossilCall& call : driver_.calls) {
      if (call.Function() == kDtr) {
        EXPECT_EQ(Al(call), 0) << c.name << ": DTR raised";
      }
    }
    EXPECT_EQ(source_.sets() > sets_before, c.clock_set) << c.name;
    // The port stays up until the old and new values have been shown.
    if (c.clock_set) {
      EXPECT_EQ(sets_at_shutdown_, source_.sets()) << c.name;
      EXPECT_TRUE(console_.RowText(console_.Row() - 1).starts_with("Date  ")) << c.name;
    }
  }
}

}  // namespace
}  // namespace telclock
