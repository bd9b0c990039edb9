// The FOSSIL interface library against a recording driver.
#include "fossil/fossil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/errors.h"
#include "app/idle_wait.h"
#include "app/stop.h"
#include "testing/recording_fossil_driver.h"

namespace telclock {
namespace {

using testing::RecordedFossilCall;
using testing::RecordingFossilDriver;

// Every field of the record set to one value, so that a test sees which
// fields a routine loads.
FossilRegs Pattern(uint16_t value) {
  // The ten values stand in the order of FossilRegs' ten fields. A field added to the record
  // without one here would start at 0 and not at the pattern.
  return {value, value, value, value, value, value, value, value, value, value};
}

// The library's idle wait in a test: counted, never slept (the tests' clocks
// move at every read).
class CountingWait : public IdleWait {
 public:
  // Both ways of waiting end in Sleep, so whichever the library calls lands in the same two
  // counters.
  void WaitForInput(int64_t most_ns) override { Sleep(most_ns); }
  void Sleep(int64_t most_ns) override {
    ++sleeps;
    longest_ns = std::max(longest_ns, most_ns);
  }
  int sleeps = 0;
  int64_t longest_ns = 0;
};

// Gives a test a library at its start values, wired to a recording driver and a counting wait. No
// clock is installed here, so a break is timed by the library's own clock unless the test installs
// one.
class FossilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record, the error state and the control-C flag are globals shared by the whole process,
    // so what an earlier test left in them has to go before this one runs.
    FossilResetState();
    previous_ = FossilInstallDriver(&driver_);
    FossilInstallWait(&wait_);
  }
  void TearDown() override {
    FossilInstallDriver(previous_);
    FossilInstallWait(nullptr);
    // Tests install clocks that are their own local variables; dropping the pointer here keeps the
    // next test from reading one that no longer exists.
    FossilInstallClock(nullptr);
    FossilResetState();
    // The stop tests set this signal themselves. Left set, it would end the run at the next wait
    // of a later test.
    g_stop_signal = 0;
  }
  void ExpectErrorState(int16_t code, int16_t port, const std::string& context = {}) {
    EXPECT_EQ(FossilErrorCode, code) << context;
    EXPECT_EQ(FossilErrorPort, port) << context;
  }

  RecordingFossilDriver driver_;
  FossilDriver* previous_ = nullptr;
  CountingWait wait_;
};

// A time of day that moves by `step` at every read and wraps at midnight.
// It gives up after many reads, so that a wait that never ends fails the test.
class SteppingClock : public Clock {
 public:
  // The first read returns `start` itself, since a read hands out `next_` before moving it on.
  SteppingClock(float start, float step) : next_(start), step_(step) {}
  int64_t MonotonicNs() override { return 0; }
  ClockReading ReadWithMonotonic() override { return {}; }
  bool StepBy(int64_t) override { return true; }
  void UseDifference(int) override {}
  void CheckSettable() override {}
  float SecondsSinceMidnight() override {
    // The exception passes out through the library routine that is waiting and fails the test,
    // where a wait without end would hang the whole run.
    if (++reads_ > 100000) throw std::runtime_error("the wait never ended");
    last_ = next_;
    next_ += step_;
    // Times stay below 86400, as on a real clock: from 86399 with a step of 0.125 the eighth read
    // gives 86399.875 and the ninth gives 0.
    if (next_ >= 86400.0f) next_ -= 86400.0f;
    return last_;
  }
  std::string DateText() override { return "01-01-2000"; }
  std::string TimeText() override { return "00:00:00"; }
  void SetTime(std::string_view) override {}
  void SetDate(std::string_view) override {}
  void SetTimeAndDate(std::string_view, std::string_view) override {}
  // Lets a driver hook ask which time the library saw last without moving the clock, as another
  // read would.
  float last() const { return last_; }
  int reads() const { return reads_; }

 private:
  float next_;
  float step_;
  float last_ = -1;
  int reads_ = 0;
};

// Every routine with a port, its result as text ("" for none).
struct PortRoutine {
  const char* name;
  std::function<std::string(int16_t port)> call;
  // What `call` must return for a bad port: the empty text for routines without a result, "-2" for
  // numbers, eight blanks for the line settings.
  const char* failure;
};

const std::vector<PortRoutine>& PortRoutines() {
  // The entries marked bad rate and bad state carry further wrong arguments on purpose: with a bad
  // port too, the result must still be kFossilBadPort, which shows that the port is tested first.
  static const std::vector<PortRoutine> routines = {
      {"Init", [](int16_t p) { FossilInit(p); return std::string(); }, ""},
      {"Deinit", [](int16_t p) { FossilDeinit(p); return std::string(); }, ""},
      {"SetParams", [](int16_t p) { FossilSetParams(p, 1200, 8, "N", 1); return std::string(); }, ""},
      {"SetParams bad rate", [](int16_t p) { FossilSetParams(p, 110, 9, "X", 3); return std::string(); }, ""},
      {"SetDTR", [](int16_t p) { FossilSetDTR(p, 1); return std::string(); }, ""},
      {"SetDTR bad state", [](int16_t p) { FossilSetDTR(p, 2); return std::string(); }, ""},
      {"FlowControl", [](int16_t p) { FossilFlowControl(p, 1); return std::string(); }, ""},
      {"PurgeInput", [](int16_t p) { FossilPurgeInput(p); return std::string(); }, ""},
      {"PurgeOutput", [](int16_t p) { FossilPurgeOutput(p); return std::string(); }, ""},
      {"FlushOutput", [](int16_t p) { FossilFlushOutput(p); return std::string(); }, ""},
      {"Break", [](int16_t p) { FossilBreak(p, 0.5f); return std::string(); }, ""},
      {"NoCarrier", [](int16_t p) { return std::to_string(FossilNoCarrier(p)); }, "-2"},
      {"Overrun", [](int16_t p) { return std::to_string(FossilOverrun(p)); }, "-2"},
      {"CtrlCKReceived", [](int16_t p) { return std::to_string(FossilCtrlCKReceived(p)); }, "-2"},
      {"Watchdog", [](int16_t p) { FossilWatchdog(p, 1); return std::string(); }, ""},
      {"InputFree", [](int16_t p) { return std::to_string(FossilInputFree(p)); }, "-2"},
      {"InputWaiting", [](int16_t p) { return std::to_string(FossilInputWaiting(p)); }, "-2"},
      {"OutputFree", [](int16_t p) { return std::to_string(FossilOutputFree(p)); }, "-2"},
      {"OutputWaiting", [](int16_t p) { return std::to_string(FossilOutputWaiting(p)); }, "-2"},
      {"LineSettings", [](int16_t p) { return FossilLineSettings(p); }, "        "},
      {"ReadBlock", [](int16_t p) { int16_t n = 1; return FossilReadBlock(p, n); }, ""},
      {"SendText", [](int16_t p) { FossilSendText(p, "AT"); return std::string(); }, ""},
      {"SendLine", [](int16_t p) { FossilSendLine(p, "AT"); return std::string(); }, ""},
  };
  return routines;
}

// Runs the whole routine table on ports just outside the range and at both ends of int16_t, and
// checks result, error state, record and driver calls after each one.
TEST_F(FossilTest, BadPortFailsBeforeAnyDriverCall) {
  // Gives the read routine something to return, so that its empty result comes from the port test
  // and not from an empty line.
  driver_.input = "waiting";
  for (const int16_t port : {int16_t{-1}, int16_t{8}, int16_t{-32768}, int16_t{32767}}) {
    for (const auto& routine : PortRoutines()) {
      const std::string context = std::string(routine.name) + " port " + std::to_string(port);
      FossilResetState();
      g_fossil_regs = Pattern(0x5A5A);
      // A code no bad port produces, so a routine that left the error state alone would be
      // noticed.
      FossilErrorCode = -6;
      EXPECT_EQ(routine.call(port), routine.failure) << context;
      ExpectErrorState(kFossilBadPort, port, context);
      EXPECT_EQ(g_fossil_regs, Pattern(0x5A5A)) << context;
      EXPECT_TRUE(driver_.calls.empty()) << context;
    }
  }
}

// Where several arguments are wrong at once, the expected code is that of the first test in the
// documented order. Rate 1200 + 65536 is 66736, which would pass as 1200 if the rate were cut to
// 16 bits.
TEST_F(FossilTest, ArgumentTestsRunInOrderAndCallNothing) {
  static const struct {
    const char* name;
    std::function<void()> call;
    int16_t code;
  } cases[] = {
      {"rate 110", [] { FossilSetParams(3, 110, 8, "N", 1); }, kFossilBadValue},
      {"rate 0", [] { FossilSetParams(3, 0, 8, "N", 1); }, kFossilBadValue},
      {"rate 1200 + 65536", [] { FossilSetParams(3, 1200 + 65536, 8, "N", 1); }, kFossilBadValue},
      {"rate before the rest", [] { FossilSetParams(3, 110, 9, "X", 3); }, kFossilBadValue},
      {"data 9", [] { FossilSetParams(3, 1200, 9, "N", 1); }, kFossilBadDataBits},
      {"data 4", [] { FossilSetParams(3, 1200, 4, "N", 1); }, kFossilBadDataBits},
      {"data before parity", [] { FossilSetParams(3, 1200, 9, "X", 3); }, kFossilBadDataBits},
      {"parity NONE", [] { FossilSetParams(3, 1200, 8, "NONE", 1); }, kFossilBadParity},
      {"parity empty", [] { FossilSetParams(3, 1200, 8, "", 1); }, kFossilBadParity},
      {"parity M", [] { FossilSetParams(3, 1200, 8, "M", 1); }, kFossilBadParity},
      {"parity before stop", [] { FossilSetParams(3, 1200, 8, "X", 3); }, kFossilBadParity},
      {"stop 3", [] { FossilSetParams(3, 1200, 8, "N", 3); }, kFossilBadStopBits},
      {"stop 0", [] { FossilSetParams(3, 1200, 8, "N", 0); }, kFossilBadStopBits},
      {"DTR 2", [] { FossilSetDTR(3, 2); }, kFossilBadValue},
      {"DTR -1", [] { FossilSetDTR(3, -1); }, kFossilBadValue},
      {"flow 3", [] { FossilFlowControl(3, 3); }, kFossilFailed},
      {"flow -1", [] { FossilFlowControl(3, -1); }, kFossilFailed},
  };
  for (const auto& c : cases) {
    FossilResetState();
    // A failed argument test must leave the record alone; the pattern would show a register loaded
    // too early, even one loaded with 0.
    g_fossil_regs = Pattern(0x5A5A);
    c.call();
    ExpectErrorState(c.code, 3, c.name);
    EXPECT_EQ(g_fossil_regs, Pattern(0x5A5A)) << c.name;
    EXPECT_TRUE(driver_.calls.empty()) << c.name;
  }
}

// One call per routine: the registers loaded, everything else as it was.
TEST_F(FossilTest, EachRoutineLoadsExactlyItsRegisters) {
  // The expected registers are held as int, where -1 cannot be mistaken for a register value, as
  // those run from 0 to 65535.
  constexpr int kKept = -1;
  static const struct {
    const char* name;
    std::function<void()> call;
    // Repeats the high byte of `ax`; the loop uses it to pick out the 1Bh requests, which load
    // ES:DI as well.
    int function;
    // The settings byte in AL is put together from rate, parity, stop and data bits: 2400 7 e 2
    // gives A0h | 18h | 04h | 2 = BEh, and 300 6 o 1 gives 40h | 08h | 0 | 1 = 49h.
    int ax, cx, dx;  // kKept: not loaded
    size_t buffer_size;
  } cases[] = {
      {"Deinit", [] { FossilDeinit(2); }, 0x05, 0x0500, kKept, 2, 0},
      {"SetParams 1200 8 n 1", [] { FossilSetParams(1, 1200, 8, "n", 1); }, 0x00, 0x0083, kKept, 1, 0},
      {"SetParams 38400 5 E 2", [] { FossilSetParams(1, 38400, 5, "E", 2); }, 0x00, 0x003C, kKept, 1, 0},
      {"SetParams 300 6 o 1", [] { FossilSetParams(7, 300, 6, "o", 1); }, 0x00, 0x0049, kKept, 7, 0},
      {"SetParams 600 8 N 1", [] { FossilSetParams(0, 600, 8, "N", 1); }, 0x00, 0x0063, kKept, 0, 0},
      {"SetParams 2400 7 e 2", [] { FossilSetParams(0, 2400, 7, "e", 2); }, 0x00, 0x00BE, kKept, 0, 0},
      {"SetParams 4800 8 O 2", [] { FossilSetParams(0, 4800, 8, "O", 2); }, 0x00, 0x00CF, kKept, 0, 0},
      {"SetParams 9600 8 N 1", [] { FossilSetParams(0, 9600, 8, "N", 1); }, 0x00, 0x00E3, kKept, 0, 0},
      {"SetParams 19200 8 N 1", [] { FossilSetParams(0, 19200, 8, "N", 1); }, 0x00, 0x0003, kKept, 0, 0},
      {"SetDTR 0", [] { FossilSetDTR(4, 0); }, 0x06, 0x0600, kKept, 4, 0},
      {"SetDTR 1", [] { FossilSetDTR(4, 1); }, 0x06, 0x0601, kKept, 4, 0},
      {"FlowControl 0", [] { FossilFlowControl(0, 0); }, 0x0F, 0x0FF0, kKept, 0, 0},
      {"FlowControl 1", [] { FossilFlowControl(0, 1); }, 0x0F, 0x0FF2, kKept, 0, 0},
      {"FlowControl 2", [] { FossilFlowControl(0, 2); }, 0x0F, 0x0FF9, kKept, 0, 0},
      {"PurgeInput", [] { FossilPurgeInput(5); }, 0x0A, 0x0A00, kKept, 5, 0},
      {"PurgeOutput", [] { FossilPurgeOutput(5); }, 0x09, 0x0900, kKept, 5, 0},
      {"FlushOutput", [] { FossilFlushOutput(5); }, 0x08, 0x0800, kKept, 5, 0},
      {"Watchdog 5", [] { FossilWatchdog(6, 5); }, 0x14, 0x1401, kKept, 6, 0},
      {"Watchdog 0", [] { FossilWatchdog(6, 0); }, 0x14, 0x1400, kKept, 6, 0},
      {"NoCarrier", [] { FossilNoCarrier(3); }, 0x03, 0x0300, kKept, 3, 0},
      {"Overrun", [] { FossilOverrun(3); }, 0x03, 0x0300, kKept, 3, 0},
      {"CtrlCKReceived", [] { FossilCtrlCKReceived(3); }, 0x10, 0x1001, kKept, 3, 0},
      {"InputFree", [] { FossilInputFree(1); }, 0x1B, 0x1B00, 20, 1, 20},
      {"InputWaiting", [] { FossilInputWaiting(1); }, 0x1B, 0x1B00, 20, 1, 20},
      {"OutputFree", [] { FossilOutputFree(1); }, 0x1B, 0x1B00, 20, 1, 20},
      {"OutputWaiting", [] { FossilOutputWaiting(1); }, 0x1B, 0x1B00, 20, 1, 20},
      {"LineSettings", [] { FossilLineSettings(1); }, 0x1B, 0x1B00, 20, 1, 20},
  };
  for (const auto& c : cases) {
    FossilResetState();
    driver_.calls.clear();
    g_fossil_regs = Pattern(0xA5A5);
    // Starting from an error shows that a completed routine really clears both values, and does
    // not just leave zeros that were there before.
    FossilErrorCode = -5;
    FossilErrorPort = 9;
    c.call();
    ASSERT_EQ(driver_.calls.size(), 1u) << c.name;
    const RecordedFossilCall& call = driver_.calls[0];
    // Starts from the pattern and replaces only what the case names, so comparing the whole record
    // also catches a register that was loaded without need.
    FossilRegs expected = Pattern(0xA5A5);
    expected.ax = static_cast<uint16_t>(c.ax);
    if (c.cx != kKept) expected.cx = static_cast<uint16_t>(c.cx);
    if (c.dx != kKept) expected.dx = static_cast<uint16_t>(c.dx);
    if (c.function == 0x1B) expected.di = expected.es = 0;  // ES:DI: the start of DriverInfo
    EXPECT_EQ(call.in, expected) << c.name;
    EXPECT_EQ(call.buffer_size, c.buffer_size) << c.name;
    if (c.function == 0x1B) {
      // The request must go out with a blank buffer; that is why an unanswered one yields 2020h in
      // CountsFromTheInformationRecord and not leftovers of an earlier answer.
      EXPECT_EQ(call.buffer, std::string(20, ' ')) << c.name;
    }
    ExpectErrorState(0, 0, c.name);
  }
}

// Checks that buffered output has reached the file by the time the driver gets the call, that any
// kind but 0 becomes 1 in AL, and that the error state is left as it was.
TEST_F(FossilTest, RebootFlushesFilesFirstAndTouchesNoErrorState) {
  static const struct {
    int16_t kind;
    uint16_t ax;
  } cases[] = {{0, 0x1700}, {1, 0x1701}, {5, 0x1701}, {-1, 0x1701}};
  for (const auto& c : cases) {
    FossilResetState();
    driver_.calls.clear();
    g_fossil_regs = Pattern(0xA5A5);
    FossilErrorCode = -5;
    FossilErrorPort = 9;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Seven characters stay in the stream's buffer, so the file's size is 0 until something
    // flushes it.
    std::fputs("unsaved", file);
    // A value no file size can have: if the hook never ran, the check below would fail.
    off_t size_at_call = -1;
    // Looks at the size from inside the driver call, the last moment that counts before a reboot.
    // The hook refers to this pass's local variables, so it must be replaced before another call
    // is made.
    driver_.on_call = [&](const FossilRegs&) {
      struct stat st {};
      fstat(fileno(file), &st);
      size_at_call = st.st_size;
    };
    FossilReboot(c.kind);
    // Closing flushes too, which is why the size has to be taken in the hook and not after this
    // line.
    std::fclose(file);
    ASSERT_EQ(driver_.calls.size(), 1u) << c.kind;
    FossilRegs expected = Pattern(0xA5A5);
    expected.ax = c.ax;
    EXPECT_EQ(driver_.calls[0].in, expected) << c.kind;
    EXPECT_EQ(size_at_call, 7) << c.kind;
    // Reboot has no port and sets no outcome, so the values planted above must survive it.
    ExpectErrorState(-5, 9, std::to_string(c.kind));
  }
}

// Fields that a function's routine loads; the rest must carry over from the
// previous call's answer (DS and ES: from the record, as they are not taken back).
TEST_F(FossilTest, RecordCarriesOverFromCallToCall) {
  driver_.scribbles = true;
  driver_.input = "xyz";
  FossilInit(2);
  FossilSetParams(2, 1200, 8, "N", 1);
  FossilFlowControl(2, 1);
  FossilPurgeInput(2);
  FossilSendText(2, "A");
  int16_t count = 1;
  FossilReadBlock(2, count);
  // A negative length puts the deadline behind the clock, so the two 1Ah calls follow each other
  // without a wait.
  FossilBreak(2, -1.0f);
  FossilSetDTR(2, 0);
  FossilDeinit(2);
  FossilReboot(0);
  // Guards against a loop that compares next to nothing. FossilInit alone makes 44 calls: 40
  // characters of the line, CR, LF, then 04h and 10h.
  ASSERT_GT(driver_.calls.size(), 50u);
  for (size_t i = 1; i < driver_.calls.size(); ++i) {
    const FossilRegs& before = driver_.calls[i - 1].out;
    // FossilCall restores its own DS and ES after the driver returns, so these two are compared
    // with what the library sent, and the other registers with what the driver answered.
    const FossilRegs& record = driver_.calls[i - 1].in;  // DS, ES as the library held them
    const FossilRegs& in = driver_.calls[i].in;
    const int f = driver_.calls[i].Function();
    // The three functions that hand over a buffer load CX with a count and ES:DI with its start,
    // so those registers are exempt from the carry-over checks.
    const bool buffer = f == 0x18 || f == 0x19 || f == 0x1B;
    const std::string context = "call " + std::to_string(i) + " function " + std::to_string(f);
    // Only the opening call loads BX. AX is not compared anywhere in this loop because each call
    // loads it anew.
    if (f != 0x04) {
      EXPECT_EQ(in.bx, before.bx) << context;
    }
    if (f != 0x04 && !buffer) {
      EXPECT_EQ(in.cx, before.cx) << context;
    }
    // The screen and reboot functions take no port, so DX must still hold the previous answer; the
    // other functions load it.
    if (f == 0x13 || f == 0x17) {
      EXPECT_EQ(in.dx, before.dx) << context;
    }
    // No routine loads BP, SI, the flags or DS, so these checks have no exceptions.
    EXPECT_EQ(in.bp, before.bp) << context;
    EXPECT_EQ(in.si, before.si) << context;
    if (!buffer) {
      EXPECT_EQ(in.di, before.di) << context;
    }
    EXPECT_EQ(in.flags, before.flags) << context;
    EXPECT_EQ(in.ds, record.ds) << context;
    if (f != 0x04 && !buffer) {
      EXPECT_EQ(in.es, record.es) << context;
    }
  }
  // The flags of the last answer came back into the record; its ES did not.
  EXPECT_EQ(g_fossil_regs.flags, driver_.calls.back().out.flags);
  EXPECT_EQ(g_fossil_regs.es, driver_.calls.back().in.es);
}

TEST_F(FossilTest, InitShowsTheLineThenOpensThePort) {
  const std::string line = FossilSignOn();
  EXPECT_EQ(line.substr(0, 2), "  ");
  EXPECT_NE(line[2], ' ');
  // Only the two leading blanks and the last 15 characters of the line are pinned; the wording
  // between them may change without breaking this test.
  EXPECT_EQ(line.substr(line.size() - 15), " v2.0 23-Jun-92");

  FossilErrorCode = -3;
  FossilInit(6);
  EXPECT_EQ(driver_.screen, line + "\r\n");
  // The four extra calls are CR, LF, the opening call 04h and the control-C/K check 10h.
  ASSERT_EQ(driver_.calls.size(), line.size() + 4);
  for (size_t i = 0; i < line.size() + 2; ++i) {
    EXPECT_EQ(driver_.calls[i].Function(), 0x13) << i;
    // The port is 6, yet DX must still be 0 from the reset: the line is shown before the port is
    // loaded.
    EXPECT_EQ(driver_.calls[i].in.dx, 0) << "13h takes no port; call " << i;
  }
  // Indexes are counted from 0, so the opening call comes straight after the line and its CR LF.
  const RecordedFossilCall& open = driver_.calls[line.size() + 2];
  EXPECT_EQ(open.in.ax, 0x0400);
  EXPECT_EQ(open.in.bx, 0x4F50);
  EXPECT_EQ(open.in.cx, 0);
  EXPECT_EQ(open.in.dx, 6);
  EXPECT_EQ(open.buffer_size, 1u);  // FossilCtrlCFlag
  const RecordedFossilCall& check = driver_.calls.back();
  EXPECT_EQ(check.in.ax, 0x1001);
  EXPECT_EQ(check.in.dx, 6);
  ExpectErrorState(0, 0);
}

// Answers other than 1954h must fail, among them one that is off by one and one with its two bytes
// swapped.
TEST_F(FossilTest, InitWithoutAnAnsweringDriverFails) {
  static const struct {
    const char* name;
    bool installed;
    uint16_t answer;
  } cases[] = {
      {"answers 0", true, 0x0000},
      {"answers 1955h", true, 0x1955},
      {"answers 5419h", true, 0x5419},
      {"no driver at all", false, 0},
  };
  for (const auto& c : cases) {
    FossilResetState();
    RecordingFossilDriver driver;
    driver.init_answer = c.answer;
    // With no driver the record comes back unchanged, so AX still holds 0400h from the request
    // itself and FossilInit takes that as a failure.
    FossilInstallDriver(c.installed ? &driver : nullptr);
    FossilInit(4);
    ExpectErrorState(kFossilFailed, 4, c.name);
    if (c.installed) {
      EXPECT_EQ(driver.screen, FossilSignOn() + "\r\n") << c.name;
      EXPECT_EQ(driver.Count(0x10), 0) << c.name;
      // After a wrong answer nothing more is called; control-C/K checking is not switched on for a
      // port that did not open.
      EXPECT_EQ(driver.calls.back().Function(), 0x04) << c.name;
    }
    // A later success clears the error state.
    FossilInstallDriver(&driver);
    FossilDeinit(4);
    ExpectErrorState(0, 0, c.name);
    EXPECT_EQ(driver.calls.back().in.ax, 0x0500) << c.name;
  }
  // The drivers of the loop were local to its passes, so the fixture's own goes back in before the
  // test ends.
  FossilInstallDriver(&driver_);
}

TEST_F(FossilTest, FailureThenSuccessClearsTheErrorState) {
  FossilSetDTR(3, 2);
  ExpectErrorState(kFossilBadValue, 3);
  FossilPurgeInput(3);
  ExpectErrorState(0, 0);
  // Port 9 is refused before the driver is asked, and the error state keeps the 9 as it was given;
  // the result itself does not matter here.
  FossilOutputFree(9);
  ExpectErrorState(kFossilBadPort, 9);
  FossilOutputFree(0);
  ExpectErrorState(0, 0);
}

// Carrier is bit 80h of the modem byte in AL, inverted in the result; overrun is bit 02h of the
// line byte in AH. The pair FDh/7Fh sets every bit except those two, so a test of the wrong bit
// would show.
TEST_F(FossilTest, StatusTests) {
  static const struct {
    uint8_t line, modem;
    int16_t no_carrier, overrun;
  } cases[] = {
      {0x60, 0x88, 0, 0},   {0x60, 0x08, -1, 0}, {0x62, 0x80, 0, -1},
      {0x02, 0x00, -1, -1}, {0xFD, 0x7F, -1, 0}, {0xFF, 0xFF, 0, -1},
  };
  for (const auto& c : cases) {
    driver_.line_status = c.line;
    driver_.modem_status = c.modem;
    const std::string context = std::to_string(c.line) + "/" + std::to_string(c.modem);
    EXPECT_EQ(FossilNoCarrier(0), c.no_carrier) << context;
    EXPECT_EQ(FossilOverrun(0), c.overrun) << context;
  }
  driver_.ctrl_ck_seen = true;
  EXPECT_EQ(FossilCtrlCKReceived(1), -1);
  // The check reports what arrived since the last one, so asking again with nothing new gives
  // false.
  EXPECT_EQ(FossilCtrlCKReceived(1), 0);
}

TEST_F(FossilTest, BreakTimedOnTheTimeOfDay) {
  static const struct {
    const char* name;
    float start, step, seconds;
    // For the first case: the reads are 43200 for the deadline, .125 before the loop, then .25,
    // .375 and .5 inside it, where 43200.5 is reached and the break goes off.
    float off_at;  // the last time of day read when the break went off
  } cases[] = {
      {"half a second at noon", 43200.0f, 0.125f, 0.5f, 43200.5f},
      {"across midnight: 86401 becomes 1, at once", 86399.0f, 0.125f, 2.0f, 86399.125f},
      {"deadline 86400 ends at midnight", 86399.5f, 0.125f, 0.5f, 0.0f},
      {"deadline 86399.99 ends at midnight", 86399.5f, 0.125f, 0.49f, 0.0f},
      {"negative length: at once", 100.0f, 0.125f, -1.0f, 100.125f},
      {"longer than a day ends at midnight", 86000.0f, 50.0f, 90000.0f, 0.0f},
  };
  // The steps are exact in a float even near 86400, where neighbouring values lie 1/128 apart, so
  // the times can be compared for equality. In the last case 86000 + 90000 - 86400 is 89600,
  // beyond any time of day, and the wait ends when the clock falls back to 0.
  for (const auto& c : cases) {
    driver_.calls.clear();
    SteppingClock clock(c.start, c.step);
    FossilInstallClock(&clock);
    std::vector<float> at;
    // Notes the time the library had read last at each driver call: at[0] belongs to break on,
    // at[1] to break off.
    driver_.on_call = [&](const FossilRegs&) { at.push_back(clock.last()); };
    FossilBreak(2, c.seconds);
    ASSERT_EQ(driver_.Functions(), (std::vector<int>{0x1A, 0x1A})) << c.name;
    EXPECT_EQ(driver_.calls[0].in.ax, 0x1A01) << c.name;
    EXPECT_EQ(driver_.calls[0].in.dx, 2) << c.name;
    EXPECT_EQ(driver_.calls[1].in.ax, 0x1A00) << c.name;
    EXPECT_EQ(driver_.calls[1].in.dx, 2) << c.name;
    // The deadline is worked out before the break goes on, so exactly one read comes before the
    // first call.
    EXPECT_EQ(at[0], c.start) << c.name;
    EXPECT_EQ(at[1], c.off_at) << c.name;
    ExpectErrorState(0, 0, c.name);
  }
  driver_.calls.clear();
  // A length of 0 returns right after the port test, before the clock is read or the driver
  // called, and still counts as a success.
  FossilBreak(2, 0.0f);
  EXPECT_TRUE(driver_.calls.empty());
  ExpectErrorState(0, 0);
}

// Where the application installs neither a clock nor a wait, the library's
// own time the break: on, a wait of at least its length, off.
TEST_F(FossilTest, BreakWithTheLibrarysOwnClockAndWait) {
  FossilInstallClock(nullptr);
  // SetUp put in the counting wait, which does not sleep; without this line the library's own
  // sleep would not be exercised.
  FossilInstallWait(nullptr);
  FossilErrorCode = -6;
  std::vector<std::chrono::steady_clock::time_point> at;
  // Measured on the steady clock, so setting the system clock during the test cannot spoil the
  // result. Only a lower bound makes sense, as a sleeping thread may wake late.
  driver_.on_call = [&](const FossilRegs&) { at.push_back(std::chrono::steady_clock::now()); };
  FossilBreak(2, 0.05f);
  ASSERT_EQ(driver_.Functions(), (std::vector<int>{0x1A, 0x1A}));
  EXPECT_EQ(driver_.calls[0].in.ax, 0x1A01);
  EXPECT_EQ(driver_.calls[1].in.ax, 0x1A00);
  // The clock moves in hundredths: the wait is the length less at most one.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(40));
  ExpectErrorState(0, 0);
}

TEST_F(FossilTest, BreakSleepsBetweenItsLooksAtTheClock) {
  SteppingClock clock(43200.0f, 0.125f);
  FossilInstallClock(&clock);
  FossilBreak(2, 0.5f);
  // Read for the deadline, before the loop, then once a pass: every pass but
  // the one that reached the deadline slept.
  EXPECT_EQ(clock.reads(), 5);
  // The passes that read 43200.25 and 43200.375 sleep; the one that reads 43200.5 has reached the
  // deadline and leaves without sleeping.
  EXPECT_EQ(wait_.sleeps, 2);
  EXPECT_LE(wait_.longest_ns, IdleWait::kMostSleepNs);
}

TEST_F(FossilTest, StopRequestDuringBreakSwitchesTheBreakOff) {
  // A clock that raises the stop signal in the middle of the wait, so the stop arrives at a known
  // read and no real signal or second thread is needed.
  struct StopOnRead : SteppingClock {
    using SteppingClock::SteppingClock;
    float SecondsSinceMidnight() override {
      const float t = SteppingClock::SecondsSinceMidnight();
      // The base class has already counted this read. The first two reads come before the loop, so
      // the tenth falls well inside it, and the next pass sees the request.
      if (reads() == 10) g_stop_signal = SIGTERM;
      return t;
    }
  } stopping(1000.0f, 0.125f);
  FossilInstallClock(&stopping);
  try {
    // At 0.125 a read, 60 seconds take 480 reads, so the stop comes long before the deadline could
    // end the break.
    FossilBreak(1, 60.0f);
    FAIL() << "the break did not end the run";
  } catch (const RunEnded& ended) {
    EXPECT_EQ(ended.status, 128 + SIGTERM);
  }
  // The second call proves the order inside FossilBreak: the break goes off first, and only then
  // does the exception end the run.
  ASSERT_EQ(driver_.Functions(), (std::vector<int>{0x1A, 0x1A}));
  EXPECT_EQ(driver_.calls.back().in.ax, 0x1A00);
}

// Checks that both arguments are cut to 8 bits before they are joined: for 1FFh and 13h the result
// is 13FFh, where an uncut low part would spill into the function number.
TEST_F(FossilTest, PackBytesAndByteHelpers) {
  static const struct {
    int16_t low, high;
    uint16_t packed;
  } packs[] = {
      {0xFF, 0x80, 0x80FF}, {0x01, 0x1A, 0x1A01}, {0x1FF, 0x13, 0x13FF},
      {-1, -1, 0xFFFF},     {0, 0, 0x0000},       {0x100, 0x100, 0x0000},
  };
  for (const auto& c : packs) {
    EXPECT_EQ(FossilPackBytes(c.low, c.high), c.packed) << c.low << " " << c.high;
  }
  // With the top bit set the pattern is 8000h, which read as a signed 16-bit number is -32768.
  EXPECT_EQ(static_cast<int16_t>(FossilPackBytes(0, 0x80)), -32768);
  static const struct {
    uint16_t value;
    int16_t low, high;
  } splits[] = {
      {0x1A01, 0x01, 0x1A}, {static_cast<uint16_t>(-1), 255, 255},
      {static_cast<uint16_t>(-2), 254, 255}, {0x0083, 0x83, 0x00}, {0x8000, 0, 0x80},
  };
  for (const auto& c : splits) {
    EXPECT_EQ(FossilLowByte(c.value), c.low) << c.value;
    EXPECT_EQ(FossilHighByte(c.value), c.high) << c.value;
  }
}

TEST_F(FossilTest, CountsFromTheInformationRecord) {
  static const struct {
    uint16_t receive_size;
    size_t received;
    uint16_t transmit_size, pending;
    // Waiting counts are size minus free: 1234h - 1200h = 34h. Values such as FE00h do not fit
    // int16_t, which is why the results have 32 bits.
    int32_t input_free, input_waiting, output_free, output_waiting;
  } cases[] = {
      {1024, 24, 1024, 0, 1000, 24, 1024, 0},
      {4096, 0, 4096, 4096, 4096, 0, 0, 4096},
      {0x1234, 0x34, 0xFF00, 0x100, 0x1200, 0x34, 0xFE00, 0x100},
      {65535, 65535, 65535, 1, 0, 65535, 65534, 1},
  };
  for (const auto& c : cases) {
    driver_.receive_size = c.receive_size;
    driver_.input.assign(c.received, 'r');
    driver_.transmit_size = c.transmit_size;
    driver_.transmit_pending = c.pending;
    const std::string context = std::to_string(c.receive_size) + "/" + std::to_string(c.transmit_size);
    EXPECT_EQ(FossilInputFree(0), c.input_free) << context;
    EXPECT_EQ(FossilInputWaiting(0), c.input_waiting) << context;
    EXPECT_EQ(FossilOutputFree(0), c.output_free) << context;
    EXPECT_EQ(FossilOutputWaiting(0), c.output_waiting) << context;
  }
  // A driver that stops writing the record: each request starts from blanks.
  driver_.writes_info = false;
  // Two blanks side by side, 20h and 20h, read as the number 2020h.
  EXPECT_EQ(FossilInputFree(0), 0x2020);
  // Size and free bytes are both 2020h here, so their difference is 0.
  EXPECT_EQ(FossilInputWaiting(0), 0);
  EXPECT_EQ(FossilOutputFree(0), 0x2020);
  // The settings byte is a blank as well: 20h is the rate bits of 38400 with the rest zero, which
  // means 5 data bits, no parity and 1 stop bit.
  EXPECT_EQ(FossilLineSettings(0), "384005N1");
  ExpectErrorState(0, 0);
}

// The rate is filled up to five digits with zeros. The byte 10h has the upper parity bit without
// the lower one and must read as N; FFh splits into E0h, 18h, 04h and 3, giving 9600, E, 2 and 8.
TEST_F(FossilTest, LineSettingsText) {
  static const struct {
    uint8_t settings;
    const char* text;
  } cases[] = {
      {0x83, "012008N1"}, {0x20, "384005N1"}, {0x3C, "384005E2"}, {0x49, "003006O1"},
      {0x63, "006008N1"}, {0xBE, "024007E2"}, {0xCF, "048008O2"}, {0xE3, "096008N1"},
      {0x03, "192008N1"}, {0x10, "192005N1"}, {0xFF, "096008E2"}, {0x00, "192005N1"},
  };
  for (const auto& c : cases) {
    driver_.line_settings = c.settings;
    EXPECT_EQ(FossilLineSettings(0), c.text) << int{c.settings};
  }
  // What FossilSetParams sets is what the text reads back.
  FossilSetParams(0, 2400, 7, "E", 2);
  EXPECT_EQ(FossilLineSettings(0), "024007E2");
}

// The count is changed before the read, so it tells how much was asked for and not how much
// arrived: 0 with a buffer of 1024 becomes 1024 though only three characters come back. A size of
// 40000 is held to 32767, the most an int16_t can carry.
TEST_F(FossilTest, ReadBlockRewritesItsCount) {
  static const struct {
    const char* name;
    int16_t count;
    uint16_t receive_size;
    bool writes_info;
    const char* received;
    int16_t count_after;
    const char* text;
    const char* left;
  } cases[] = {
      {"0 takes the buffer size", 0, 1024, true, "abc", 1024, "abc", ""},
      {"1 with nothing there", 1, 4096, true, "", 1, "", ""},
      {"1 of several", 1, 4096, true, "xyz", 1, "x", "yz"},
      {"5000 is cut to 4096", 5000, 4096, true, "hello", 4096, "hello", ""},
      {"2 of six", 2, 4096, true, "abcdef", 2, "ab", "cdef"},
      {"0 with a huge buffer", 0, 40000, true, "q", 32767, "q", ""},
      {"0 with no record", 0, 4096, false, "z", 0x2020, "z", ""},
  };
  for (const auto& c : cases) {
    driver_.calls.clear();
    driver_.receive_size = c.receive_size;
    driver_.writes_info = c.writes_info;
    driver_.input = c.received;
    FossilErrorCode = -4;
    int16_t count = c.count;
    EXPECT_EQ(FossilReadBlock(5, count), c.text) << c.name;
    EXPECT_EQ(count, c.count_after) << c.name;
    EXPECT_EQ(driver_.input, c.left) << c.name;
    // The receive size is asked for on each read, even for a count that turns out to need no
    // change.
    ASSERT_EQ(driver_.Functions(), (std::vector<int>{0x1B, 0x18})) << c.name;
    const RecordedFossilCall& read = driver_.calls[1];
    EXPECT_EQ(read.in.ax, 0x1800) << c.name;
    EXPECT_EQ(read.in.cx, c.count_after) << c.name;
    EXPECT_EQ(read.in.dx, 5) << c.name;
    EXPECT_EQ(read.buffer_size, static_cast<size_t>(c.count_after)) << c.name;
    ExpectErrorState(0, 0, c.name);
  }
}

TEST_F(FossilTest, ReadBlockRefusesANegativeCount) {
  driver_.input = "abc";
  // Leaves a known failure behind without a driver call, so the checks below can tell an untouched
  // error state from a cleared one.
  FossilSetDTR(2, 7);
  int16_t count = -1;
  EXPECT_EQ(FossilReadBlock(2, count), "");
  EXPECT_EQ(count, -1);
  EXPECT_TRUE(driver_.calls.empty());
  ExpectErrorState(kFossilBadValue, 2);  // still the previous routine's outcome
}

// A driver that answers every call with AX = 7FFFh, more than any request.
class OverclaimingDriver : public FossilDriver {
 public:
  void Call(FossilRegs& regs, FossilBuffer buffer) override {
    // Adds up the bytes of the send calls only; if text were offered a second time, the sum would
    // pass the length of the text.
    if ((regs.ax >> 8) == 0x19) offered += buffer.size;
    regs.ax = 0x7FFF;
  }
  size_t offered = 0;
};

TEST_F(FossilTest, DriverClaimingMoreThanAskedIsHeldToTheRequest) {
  OverclaimingDriver driver;
  FossilInstallDriver(&driver);
  int16_t count = 5;
  // The driver claims 32767 characters but writes none. The result must stop at the five asked
  // for, which are the blanks the buffer started with.
  EXPECT_EQ(FossilReadBlock(0, count), "     ");
  FossilSendText(0, "ATZ\r");
  // The claim of 32767 taken must count as 4, which leaves no rest and ends the send after one
  // offer.
  EXPECT_EQ(driver.offered, 4u);
  ExpectErrorState(0, 0);
  FossilInstallDriver(&driver_);
}

TEST_F(FossilTest, SendTextShortAndEmpty) {
  FossilSendText(3, "A");
  ASSERT_EQ(driver_.Functions(), (std::vector<int>{0x1B, 0x19}));
  EXPECT_EQ(driver_.calls[1].in.ax, 0x1900);
  EXPECT_EQ(driver_.calls[1].in.cx, 1);
  EXPECT_EQ(driver_.calls[1].in.dx, 3);
  EXPECT_EQ(driver_.calls[1].buffer, "A");
  EXPECT_EQ(driver_.output, "A");
  ExpectErrorState(0, 0);

  driver_.calls.clear();
  // An empty text makes no call but is still a success, so it must clear this planted failure.
  FossilErrorCode = -1;
  FossilSendText(3, "");
  EXPECT_TRUE(driver_.calls.empty());
  ExpectErrorState(0, 0);

  FossilSendLine(3, "ATDT5551234");
  // The output gathers over the whole test, so its first A is from the single-character send
  // above.
  EXPECT_EQ(driver_.output, "AATDT5551234\r\n");
}

TEST_F(FossilTest, SendTextWaitsFor400FreeAndOffersTheWholeRest) {
  std::string text;
  // The running alphabet makes a lost, repeated or misplaced piece of the text show up in the
  // comparison.
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  // The set-up forces three offers: 550 bytes are free at the first look and all 1000 are offered,
  // but only 300 are taken; 700 are offered once 400 are free, and 400 are taken; the last 300 go
  // when 300 are free.
  driver_.transmit_size = 1000;
  driver_.transmit_pending = 500;
  driver_.drain_per_info = 50;
  driver_.take_limits = {300};
  FossilSendText(1, text);
  EXPECT_EQ(driver_.output, text);
  ExpectErrorState(0, 0);

  // Before each 19h the last information request showed min(rest, 400) free,
  // and the one before it (since the previous 19h) did not.
  std::vector<uint16_t> offered;
  std::vector<int> free_seen;
  size_t requests_since_offer = 0;
  for (const auto& call : driver_.calls) {
    if (call.Function() == 0x1B) {
      // The word at offset 14 of the information record is the number of free transmit bytes.
      free_seen.push_back(call.Word(14));
      ++requests_since_offer;
      continue;
    }
    ASSERT_EQ(call.Function(), 0x19);
    offered.push_back(call.in.cx);
    // The room to wait for is capped at 400; without the cap, a rest larger than the transmit
    // buffer would wait for ever.
    const int room = std::min<int>(call.in.cx, 400);
    ASSERT_GE(requests_since_offer, 1u);
    EXPECT_GE(free_seen.back(), room) << "offer of " << call.in.cx;
    // Applies only where the library had to wait: the look before the last must have shown too
    // little room, or the offer came later than it could have.
    if (requests_since_offer > 1) {
      EXPECT_LT(free_seen[free_seen.size() - 2], room) << "offer of " << call.in.cx;
    }
    requests_since_offer = 0;
  }
  EXPECT_EQ(offered, (std::vector<uint16_t>{1000, 700, 300}));
  // 700 left after 300 were taken: the wait was for 400, not 700 (free 250..400).
  EXPECT_EQ(free_seen, (std::vector<int>{550, 300, 350, 400, 50, 100, 150, 200, 250, 300}));
  // Every look that found too little room was followed by a sleep, none
  // longer than the slice.
  EXPECT_EQ(wait_.sleeps, static_cast<int>(free_seen.size() - offered.size()));
  EXPECT_LE(wait_.longest_ns, IdleWait::kSliceNs);
}

// Of 12 characters the first offer places 4, and the second offers the remaining 8 and places
// none. That ends the send without another try, so a driver that refuses cannot hold the program
// in a loop.
TEST_F(FossilTest, SendTextDropsTheRestWhenTheDriverTakesNothing) {
  driver_.take_limits = {4, 0};
  FossilSendText(7, "ATDT5551234\r");
  EXPECT_EQ(driver_.output, "ATDT");
  EXPECT_EQ(driver_.Functions(), (std::vector<int>{0x1B, 0x19, 0x1B, 0x19}));
  EXPECT_EQ(driver_.calls[3].in.cx, 8);
  ExpectErrorState(kFossilFailed, 7);
}

TEST_F(FossilTest, SendTextWaitForRoomEndsOnAStopRequest) {
  // The transmit buffer starts full, so even one character finds no room and the send stays in its
  // wait.
  driver_.transmit_pending = driver_.transmit_size;
  int requests = 0;
  driver_.on_call = [&](const FossilRegs&) {
    // The stop is raised from within a driver call, after enough looks to show that the library
    // was really waiting.
    if (++requests == 50) g_stop_signal = SIGINT;
  };
  try {
    FossilSendText(0, "A");
    FAIL() << "the wait did not end the run";
  } catch (const RunEnded& ended) {
    EXPECT_EQ(ended.status, 128 + SIGINT);
  }
  // Nothing may be offered once the wait is cut short, as the room for it was never there.
  EXPECT_EQ(driver_.Count(0x19), 0);
  EXPECT_GE(driver_.Count(0x1B), 50);
}

}  // namespace
}  // namespace telclock
