#include "app/dialogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/report.h"
#include "app/idle_wait.h"
#include "app/keyboard.h"
#include "app/settings.h"
#include "app/stop.h"
#include "app/transport.h"
#include "testing/recording_error_trap.h"

namespace telclock {
namespace {

using testing::RecordingErrorTrap;

constexpr int64_t kMicros = 1'000'000;
constexpr int64_t kDayMicros = 86400 * kMicros;
// One character at 1200 bit/s, 8N1.
constexpr double kCharTime = 1.0 / 120.0;
// The longest idle wait, in seconds.
constexpr double kSlice = static_cast<double>(IdleWait::kSliceNs) / 1e9;

int64_t ToMicros(double seconds) { return static_cast<int64_t>(seconds * kMicros + 0.5); }

// A clock that moves on by a fixed step at every read of the time of day, so
// that a 45 s time limit passes in a few tens of thousands of passes. Time is
// kept as microseconds since a day 0 midnight and never wraps itself; the time
// of day it shows does, with hundredths truncated as the real clock does.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(double start_of_day, double step = 0.001)
      : now_us_(ToMicros(start_of_day)), step_us_(ToMicros(step)) {}

  // The monotonic clock is the clock's own time, which a read does not move;
  // the clock read beside it is that time too.
  int64_t MonotonicNs() override { return now_us_ * 1000; }
  ClockReading ReadWithMonotonic() override { return {now_us_ * 1000, now_us_ * 1000}; }
  bool StepBy(int64_t) override {
    ADD_FAILURE() << "the dialogue stepped the clock";
    return false;
  }
  void UseDifference(int) override {}
  void CheckSettable() override {}
  float SecondsSinceMidnight() override {
    const int64_t centis = (now_us_ % kDayMicros) / 10'000;
    ++reads_;
    Advance(step_us_);
    return static_cast<float>(centis) / 100.0f;
  }
  // Moves the time on without a read (an idle wait).
  void Advance(int64_t us) {
    now_us_ += us;
    if (stop_at_us_ >= 0 && now_us_ >= stop_at_us_) g_stop_signal = stop_signal_;
    // A wait that never ends would spin here for good: fail it instead.
    if (now_us_ > limit_us_) throw std::runtime_error("the wait did not end");
  }
  int reads() const { return reads_; }
  std::string DateText() override { return "01-01-2000"; }
  std::string TimeText() override { return "00:00:00"; }
  void SetTime(std::string_view) override { ADD_FAILURE() << "the dialogue set the time"; }
  void SetDate(std::string_view) override { ADD_FAILURE() << "the dialogue set the date"; }
  void SetTimeAndDate(std::string_view, std::string_view) override {
    ADD_FAILURE() << "the dialogue set the clock";
  }

  // Seconds since the clock's day 0 midnight, without a read.
  double Now() const { return static_cast<double>(now_us_) / kMicros; }
  int64_t NowMicros() const { return now_us_; }
  // A stop request (as a signal handler makes it) once the time reaches `at`.
  void StopAt(double at, int signal) {
    stop_at_us_ = ToMicros(at);
    stop_signal_ = signal;
  }
  // When the stop request comes; -1 for none.
  int64_t StopAtMicros() const { return stop_at_us_; }

 private:
  int64_t now_us_;
  int64_t step_us_;
  int64_t limit_us_ = now_us_ + 200 * kMicros;
  int64_t stop_at_us_ = -1;
  int stop_signal_ = 0;
  int reads_ = 0;
};

// The modem's side of the line and the keyboard, on the clock's time: bytes
// arrive one character time apart from a given instant, a reply can follow
// what was sent, and keys are pressed at given instants.
class ScriptedLine : public Transport, public Keyboard {
 public:
  enum class Kind { kChar, kFailedRead, kEmptyRead };

  explicit ScriptedLine(SteppingClock& clock) : clock_(clock) {}

  // `bytes` arrive from `at` on, one per character time, behind what is queued.
  void Arrive(double at, std::string_view bytes) {
    int64_t t = std::max(ToMicros(at), last_arrival_us_);
    for (char c : bytes) {
      arrivals_.push_back({t, Kind::kChar, c});
      t += ToMicros(kCharTime);
    }
    last_arrival_us_ = t;
  }
  // `bytes` arrive together at `at` (or when what is queued has come), as a
  // modem that held them back delivers them.
  void Burst(double at, std::string_view bytes) {
    const int64_t t = std::max(ToMicros(at), last_arrival_us_);
    for (char c : bytes) arrivals_.push_back({t, Kind::kChar, c});
    last_arrival_us_ = t;
  }
  // At `at`, a read that delivers nothing: a serial read that failed with a
  // line error (the error trap let the run go on) or an empty FOSSIL read.
  void BadRead(double at, Kind kind) {
    const int64_t t = std::max(ToMicros(at), last_arrival_us_);
    arrivals_.push_back({t, kind, 0});
  }
  // Once the bytes sent so far end with `sent`, `bytes` arrive from `delay`
  // later on (a null `bytes`: nothing) and `key` is pressed at `key_delay`.
  void ReplyTo(std::string sent, const char* bytes, double delay = 0.05) {
    triggers_.push_back({std::move(sent), bytes ? bytes : "", delay, {}, 0});
  }
  void PressAfter(std::string sent, double delay, std::string key) {
    triggers_.push_back({std::move(sent), "", 0, std::move(key), delay});
  }
  // As ReplyTo, the bytes in one burst.
  void BurstAfter(std::string sent, double delay, const char* bytes) {
    triggers_.push_back({std::move(sent), bytes, delay, {}, 0, false, true});
  }
  void PressAt(double at, std::string key) { keys_.push_back({ToMicros(at), std::move(key)}); }

  void Open(std::string_view) override {}
  void DiscardInput() override { arrivals_.clear(); }
  void SendChar(char c) override {
    sent_ += c;
    sent_at_.push_back(clock_.Now());
    for (Trigger& t : triggers_) {
      if (t.done || !sent_.ends_with(t.sent)) continue;
      t.done = true;
      if (!t.bytes.empty() && t.burst) Burst(clock_.Now() + t.delay, t.bytes);
      if (!t.bytes.empty() && !t.burst) Arrive(clock_.Now() + t.delay, t.bytes);
      if (!t.key.empty()) PressAt(clock_.Now() + t.key_delay, t.key);
    }
  }
  int32_t CharsWaiting() override {
    int32_t n = 0;
    for (const Arrival& a : arrivals_) {
      if (a.at_us > clock_.NowMicros()) break;
      ++n;
    }
    return n;
  }
  std::string ReadChar() override {
    if (arrivals_.empty() || arrivals_.front().at_us > clock_.NowMicros()) {
      ADD_FAILURE() << "ReadChar with nothing waiting";
      return {};
    }
    const Arrival a = arrivals_.front();
    arrivals_.pop_front();
    switch (a.kind) {
      case Kind::kChar:
        return std::string(1, a.c);
      case Kind::kFailedRead:
        RaiseError(err::kDeviceIoError);
        return {};
      case Kind::kEmptyRead:
        return {};
    }
    return {};
  }
  void Close() override {}

  std::string PollKey() override {
    if (keys_.empty() || keys_.front().at_us > clock_.NowMicros()) return {};
    std::string key = std::move(keys_.front().key);
    keys_.pop_front();
    return key;
  }

  // When the next character arrives or key is pressed (either may be due
  // already); -1 when nothing more is to come.
  int64_t NextEventMicros() const {
    int64_t next = -1;
    if (!arrivals_.empty()) next = arrivals_.front().at_us;
    if (!keys_.empty() && (next < 0 || keys_.front().at_us < next)) next = keys_.front().at_us;
    return next;
  }

  const std::string& sent() const { return sent_; }
  const std::vector<double>& sent_at() const { return sent_at_; }
  std::size_t pending() const { return arrivals_.size(); }

 private:
  struct Arrival {
    int64_t at_us;
    Kind kind;
    char c;
  };
  struct Key {
    int64_t at_us;
    std::string key;
  };
  struct Trigger {
    std::string sent;
    std::string bytes;
    double delay;
    std::string key;
    double key_delay;
    bool done = false;
    bool burst = false;
  };

  SteppingClock& clock_;
  std::deque<Arrival> arrivals_;
  int64_t last_arrival_us_ = 0;
  std::deque<Key> keys_;
  std::vector<Trigger> triggers_;
  std::string sent_;
  std::vector<double> sent_at_;
};

// The idle wait on the clock's time: it moves the clock on by the time asked
// for, and a wait for input only up to the next character or key, as the
// kernel wakes the real one. It notes what the loops ask of it.
class ClockWait : public IdleWait {
 public:
  ClockWait(SteppingClock& clock, ScriptedLine& line) : clock_(clock), line_(line) {}

  void WaitForInput(int64_t most_ns) override {
    ++input_waits;
    // A character or a key that is there already is the loop's to take: a
    // wait then would stand between it and the loop.
    if (line_.CharsWaiting() != 0) ++waits_with_input_there;
    Move(most_ns, line_.NextEventMicros());
  }
  void Sleep(int64_t most_ns) override {
    ++sleeps;
    Move(most_ns, -1);
  }

  // Once the bytes sent end with `sent`, the first wait from `at` later on
  // lasts `seconds` whatever comes meanwhile, as a run stopped (SIGSTOP) or
  // starved of the processor in its sleep.
  void HoldAfter(std::string sent, double at, double seconds) {
    hold_sent_ = std::move(sent);
    hold_at_ = at;
    hold_us_ = ToMicros(seconds);
  }

  int input_waits = 0;
  int sleeps = 0;
  int waits_with_input_there = 0;
  int64_t longest_ns = 0;

 private:
  void Move(int64_t most_ns, int64_t wake_at_us) {
    longest_ns = std::max(longest_ns, most_ns);
    if (StopRequested()) return;  // the real wait returns at once
    if (!hold_sent_.empty() && line_.sent().ends_with(hold_sent_) &&
        clock_.Now() >= line_.sent_at().back() + hold_at_) {
      hold_sent_.clear();
      clock_.Advance(hold_us_);
      return;
    }
    int64_t until = clock_.NowMicros() + most_ns / 1000;
    if (wake_at_us >= 0) until = std::min(until, std::max(wake_at_us, clock_.NowMicros()));
    // A stop signal ends the real sleep at once.
    if (clock_.StopAtMicros() > clock_.NowMicros()) until = std::min(until, clock_.StopAtMicros());
    clock_.Advance(until - clock_.NowMicros());
  }

  SteppingClock& clock_;
  ScriptedLine& line_;
  std::string hold_sent_;
  double hold_at_ = 0;
  int64_t hold_us_ = 0;
};

// One dialogue's surroundings: the clock at a time of day (10:00 unless
// given), the scripted line, the screen with the dialogue's window set.
struct World {
  explicit World(double start_of_day = 36000.0, const Deliverable& d = kTelclock)
      : clock(start_of_day), line(clock), wait(clock, line), ctx{line, console, clock, line, wait, d} {
    console.SetScrollWindow(11, 25);
  }
  // The rows of the window from row 11, blanks at the end cut off.
  std::vector<std::string> Shown(int rows) const {
    std::vector<std::string> out;
    for (int r = 11; r < 11 + rows; ++r) {
      std::string text = console.RowText(r);
      text.erase(text.find_last_not_of(' ') + 1);
      out.push_back(text);
    }
    return out;
  }

  SteppingClock clock;
  ScriptedLine line;
  ClockWait wait;
  Console console;
  DialogueContext ctx;
};

// The lines a text shows as, one per carriage return, then the rest.
std::vector<std::string> Lines(std::string_view text, int rows) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\r') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  out.resize(rows);
  return out;
}

class DialogueTest : public ::testing::Test {
 protected:
  void TearDown() override { g_stop_signal = 0; }
};

TEST_F(DialogueTest, InitEchoEndsAtTheLineEndAfterOk) {
  World w;
  const double start = w.clock.Now();
  w.line.Arrive(start + 0.01, "ATV1Q0E1Z\r\r\nOK\r\n");

  EXPECT_EQ(WaitForText(w.ctx, "OK", 5.0f), "ATV1Q0E1Z\r\rOK\r");
  EXPECT_LT(w.clock.Now() - start, 0.5);
  EXPECT_EQ(w.Shown(4), (std::vector<std::string>{"ATV1Q0E1Z", "", "OK", ""}));
  EXPECT_EQ(w.console.Row(), 14);
  EXPECT_EQ(w.console.Column(), 1);
  ASSERT_EQ(w.line.pending(), 1u) << "the last line feed stays for the next wait";

  EXPECT_EQ(WaitForText(w.ctx, "OK", 1.0f), "");
  EXPECT_EQ(w.line.pending(), 0u);
  EXPECT_EQ(w.console.Row(), 14);
  EXPECT_EQ(w.console.Column(), 1);
}

TEST_F(DialogueTest, WaitForTextMatchesAndFilters) {
  static const struct {
    const char* name;
    const char* target;
    std::string_view input;  // arrives from 0.01 s on, 120 characters a second
    std::string_view key;    // pressed 0.5 s into the wait, if any
    std::string_view expected;
    bool times_out;  // runs the full 5 s
  } cases[] = {
      {"text then line end", "OK", "ATZ\rOK\r\nMORE\r", {}, "ATZ\rOK\r", false},
      {"text without line end", "OK", "OK", {}, "OK", true},
      {"line end only before the text", "OK", "\rOK", {}, "\rOK", true},
      {"upper case as written", "OK", "ok\r", {}, "ok\r", true},
      {"failure texts count only with #", "CONNECT", "BUSY\r", {}, "BUSY\r", true},
      {"BUSY", "#CONNECT", "BUSY\r\n", {}, "BUSY\r", false},
      {"NO CARRIER", "#CONNECT", "NO CARRIER\r\n", {}, "NO CARRIER\r", false},
      {"NO needs its blank", "#CONNECT", "NO\r", {}, "NO\r", true},
      {"CONNECT and a speed", "#CONNECT", "CONNECT 1200\r\n*", {}, "CONNECT 1200\r", false},
      // "NO " is found first, after the line end; the text looked for, found
      // later, begins before the line end: the search runs from the earliest.
      {"several texts found", "#Q\rNO X", "Q\rNO X", {}, "Q\rNO X", false},
      {"control characters dropped", "*", std::string_view("a\a\n\0\x1a*\r", 7), {},
       "a*\r", false},
      {"characters 127 to 255 kept", "*", "\x7f\xb0\xff*\r", {}, "\x7f\xb0\xff*\r", false},
      {"Esc gives the empty text", "OK", "OK", "\x1b", "", false},
      {"other keys dropped", "OK", "OK\r", "x", "OK\r", false},
      {"extended keys dropped", "OK", "OK", std::string_view("\0\x01", 2), "OK", true},
  };
  for (const auto& c : cases) {
    World w;
    const double start = w.clock.Now();
    w.line.Arrive(start + 0.01, c.input);
    if (!c.key.empty()) w.line.PressAt(start + 0.5, std::string(c.key));

    EXPECT_EQ(WaitForText(w.ctx, c.target, 5.0f), c.expected) << c.name;
    const double elapsed = w.clock.Now() - start;
    if (c.times_out) {
      EXPECT_GE(elapsed, 5.0) << c.name;
      EXPECT_LT(elapsed, 5.05) << c.name;
    } else {
      EXPECT_LT(elapsed, 1.0) << c.name;
    }
    // Shown is what was kept; Esc leaves the text shown but returns none.
    const std::string_view shown = c.expected.empty() ? c.input : c.expected;
    EXPECT_EQ(w.Shown(4), Lines(shown, 4)) << c.name;
  }
}

TEST_F(DialogueTest, ReadThatDeliversNothingAddsNothing) {
  static const struct {
    const char* name;
    ScriptedLine::Kind kind;
    int trapped;  // error codes the trap saw
  } cases[] = {
      {"serial read failed with a line error", ScriptedLine::Kind::kFailedRead, 1},
      {"empty FOSSIL read", ScriptedLine::Kind::kEmptyRead, 0},
  };
  for (const auto& c : cases) {
    RecordingErrorTrap trap;  // lets the run go on, as telclock does with code 57
    World w;
    w.line.Arrive(w.clock.Now() + 0.01, "A");
    w.line.BadRead(0, c.kind);
    w.line.Arrive(0, "B\r");

    EXPECT_EQ(WaitForText(w.ctx, "B", 5.0f), "AB\r") << c.name;
    EXPECT_EQ(w.Shown(2), (std::vector<std::string>{"AB", ""})) << c.name;
    EXPECT_EQ(trap.codes(), std::vector<int16_t>(c.trapped, err::kDeviceIoError)) << c.name;
  }
}

TEST_F(DialogueTest, DeadlinesNearMidnight) {
  static const struct {
    const char* name;
    double start;    // time of day
    double at_least;  // seconds until the pause or wait ends
    double at_most;
  } cases[] = {
      {"well before midnight", 86390.00, 5.00, 5.02},
      // 86399.99: a pause reaches it; a wait, which needs a time above it,
      // ends when midnight passes, a hundredth later.
      {"deadline at the day's last value", 86394.99, 4.99, 5.02},
      {"deadline exactly 86400, never shown", 86395.00, 4.99, 5.02},
      {"begun less than 5 s before midnight", 86397.00, 0.00, 0.01},
      {"begun a hundredth before midnight", 86399.99, 0.00, 0.01},
  };
  for (const auto& c : cases) {
    for (const bool wait : {false, true}) {
      World w(c.start);
      const double start = w.clock.Now();
      if (wait) {
        EXPECT_EQ(WaitForText(w.ctx, "OK", 5.0f), "") << c.name;
      } else {
        Pause(w.clock, w.wait, 5.0f);
      }
      const double elapsed = w.clock.Now() - start;
      EXPECT_GE(elapsed, c.at_least) << c.name << (wait ? " (wait)" : " (pause)");
      EXPECT_LE(elapsed, c.at_most) << c.name << (wait ? " (wait)" : " (pause)");
    }
  }
}

TEST_F(DialogueTest, SendCommandPausesAfterEveryCharacter) {
  World w;
  const double start = w.clock.Now();
  SendCommand(w.ctx, "ATV1Q0E1Z\r");
  const double end = w.clock.Now();

  EXPECT_EQ(w.line.sent(), "ATV1Q0E1Z\r");
  const std::vector<double>& at = w.line.sent_at();
  ASSERT_EQ(at.size(), 10u);
  EXPECT_LT(at[0] - start, 0.001);
  // The clock shows hundredths: a 0.1 s pause lasts 0.09 to 0.12 s of real time.
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GT(at[i] - at[i - 1], 0.09) << "before character " << i;
    EXPECT_LT(at[i] - at[i - 1], 0.12) << "before character " << i;
  }
  EXPECT_GT(end - at.back(), 0.09) << "the pause follows the carriage return too";
  EXPECT_LT(end - at.back(), 0.12);
  EXPECT_EQ(w.line.pending(), 0u);
}

TEST_F(DialogueTest, StopRequestEndsPauseAndWait) {
  static const struct {
    const char* name;
    std::function<void(World&)> run;
  } cases[] = {
      {"pause", [](World& w) { Pause(w.clock, w.wait, 5.0f); }},
      {"wait", [](World& w) { WaitForText(w.ctx, "#CONNECT", 45.0f); }},
  };
  for (const auto& c : cases) {
    World w;
    const double start = w.clock.Now();
    w.clock.StopAt(start + 1.0, SIGINT);
    try {
      c.run(w);
      ADD_FAILURE() << c.name << " returned";
    } catch (const RunEnded& e) {
      EXPECT_EQ(e.status, 128 + SIGINT) << c.name;
    }
    EXPECT_LT(w.clock.Now() - start, 1.01) << c.name;
    g_stop_signal = 0;
  }
}

TEST_F(DialogueTest, PassesThatFindNothingSleepAndNoOthers) {
  static const struct {
    const char* name;
    bool pause;               // a 5 s pause, else a 5 s wait for "OK"
    std::string_view input;   // arrives from 0.01 s on, 120 characters a second
    std::string_view key;     // pressed 0.5 s in, if any
  } cases[] = {
      {"pause", true, {}, {}},
      {"pause while characters arrive", true, "ATZ\rOK\r", {}},
      {"silent wait", false, {}, {}},
      {"wait that ends at its text", false, "ATZ\rOK\r", {}},
      {"wait with a key pressed", false, "OK", "x"},
  };
  for (const auto& c : cases) {
    World w;
    w.line.Arrive(w.clock.Now() + 0.01, c.input);
    if (!c.key.empty()) w.line.PressAt(w.clock.Now() + 0.5, std::string(c.key));
    if (c.pause) {
      Pause(w.clock, w.wait, 5.0f);
      // A pause reads nothing, so only its time may wake it.
      EXPECT_EQ(w.wait.input_waits, 0) << c.name;
      // Every pass but the last, which ends it, sleeps: none spins.
      EXPECT_EQ(w.wait.sleeps, w.clock.reads() - 2) << c.name;
    } else {
      WaitForText(w.ctx, "OK", 5.0f);
      EXPECT_EQ(w.wait.sleeps, 0) << c.name;
      EXPECT_EQ(w.wait.waits_with_input_there, 0) << c.name;
      // Every pass that took neither a character nor a key was followed by
      // a wait, the others were not. A pass reads the clock after the link,
      // so the pass that ends the wait at its text does not read it, and the
      // one that ends it at its time reads it and does not wait.
      const int clock_passes = w.clock.reads() - 1;
      const int busy = static_cast<int>(c.input.size()) + (c.key.empty() ? 0 : 1);
      const int idle = c.input.ends_with("OK\r") ? clock_passes - (busy - 1)
                                                 : clock_passes - busy - 1;
      EXPECT_EQ(w.wait.input_waits, idle) << c.name;
    }
    EXPECT_GT(w.wait.longest_ns, 0) << c.name;
    EXPECT_LE(w.wait.longest_ns, IdleWait::kMostSleepNs) << c.name;
    // Nothing to do is slept through whole, not in slices: the 5 s take the
    // longest sleeps, and slices only for the last hundredth.
    if (c.input.empty() && c.key.empty()) {
      const auto most = static_cast<int>(int64_t{5'000'000'000} / IdleWait::kMostSleepNs) + 8;
      EXPECT_LE(w.wait.input_waits + w.wait.sleeps, most) << c.name;
    }
  }
}

TEST_F(DialogueTest, IdleWaitSleepsUntilTheLastHundredthBeforeTheEnd) {
  constexpr int64_t kMost = IdleWait::kMostSleepNs;
  constexpr int64_t kSliceNs = IdleWait::kSliceNs;
  static const struct {
    float now, deadline;
    LoopEnd end;
    int64_t ns;
  } cases[] = {
      {100.0f, 105.0f, LoopEnd::kPassed, kMost},
      {100.0f, 100.02f, LoopEnd::kPassed, 20'000'000},   // ends at 100.03
      {100.0f, 100.02f, LoopEnd::kReached, 10'000'000},  // ends at 100.02
      {100.0f, 100.01f, LoopEnd::kReached, kSliceNs},
      {100.0f, 100.0f, LoopEnd::kPassed, kSliceNs},
      // A deadline at or beyond the day's last reading ends the loop at
      // midnight, when the reading falls back.
      {86399.99f, 86400.0f, LoopEnd::kPassed, kSliceNs},
      {86399.95f, 86400.0f, LoopEnd::kPassed, 40'000'000},
      {86399.95f, 86399.99f, LoopEnd::kPassed, 40'000'000},
      {86399.0f, 1e30f, LoopEnd::kPassed, kMost},
      {100.0f, std::numeric_limits<float>::quiet_NaN(), LoopEnd::kPassed, kMost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdleNsBefore(c.now, c.deadline, c.end), c.ns) << c.now << " to " << c.deadline;
  }
}

// A loop that sleeps as IdleNsBefore says, on a clock whose readings are
// hundredths of a time that runs on between them at any phase, notices its
// end no sooner than the first reading that ends it and at most a slice
// after that reading's hundredth began, whatever its start and length, the
// 32-bit floats of the time of day and the midnight wrap included.
TEST_F(DialogueTest, SleepingLoopsEndWithinASliceOfTheirHundredth) {
  constexpr int64_t kHundredth = 10'000'000;
  constexpr int64_t kDay = 86'400 * 100 * kHundredth;
  const auto shown = [](int64_t t) {
    return static_cast<float>((t % kDay) / kHundredth) / 100.0f;
  };
  int64_t checked = 0;
  for (const double start : {36000.0, 36000.004, 36000.0099, 86399.0, 86394.99, 86395.003}) {
    for (const float seconds : {0.1f, 1.0f, 2.0f, 5.0f, 45.0f}) {
      for (const LoopEnd end : {LoopEnd::kReached, LoopEnd::kPassed}) {
        int64_t t = static_cast<int64_t>(start * 1e9);
        const float first = shown(t);
        float deadline = first + seconds;
        if (deadline > 86400.0f) deadline -= 86400.0f;
        if (deadline < first) continue;  // wrapped: ends at its first test
        // The first moment at which a reading ends the loop, by stepping
        // through the hundredths.
        int64_t due = (t / kHundredth + 1) * kHundredth;
        for (;;) {
          const float r = shown(due);
          if ((end == LoopEnd::kReached ? r >= deadline : r > deadline) || r < first) break;
          due += kHundredth;
        }
        float now = first;
        int passes = 0;
        for (;;) {
          const float r = shown(t);
          if ((end == LoopEnd::kReached ? r >= deadline : r > deadline) || r < now) break;
          now = r;
          t += IdleNsBefore(now, deadline, end);
          ++passes;
        }
        EXPECT_GE(t, due) << start << " + " << seconds;
        EXPECT_LE(t - due, IdleWait::kSliceNs) << start << " + " << seconds;
        EXPECT_LE(passes, static_cast<int>(seconds / 0.05f) + 8) << start << " + " << seconds;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 40);
}

// What the modem answers in a whole dialogue, and how the dialogue ends.
constexpr char kInit[] = "ATV1Q0E1Z\r";
constexpr char kDial[] = "ATDT15555550100\r";
constexpr char kService[] =
    "CONNECT 1200\r\nTELEPHONE TIME SERVICE\r\n*\r\n61396 356 172601 UTC\r\n*\r\n";

TEST_F(DialogueTest, RunDialogueOutcomes) {
  static const struct {
    const char* name;
    const char* init_reply;  // after the init command; null: silence
    const char* dial_reply;  // after the dial command
    const char* esc_after;   // Esc pressed 1 s after this command, or null
    DialogueOutcome outcome;
    const char* time_line;
    // When RunDialogue returns, counted from the last character sent.
    double at_least;
    double at_most;
  } cases[] = {
      {"time line", "ATV1Q0E1Z\r\r\nOK\r\n", "ATDT15555550100\r\r\nCONNECT 1200\r\n"
       "TELEPHONE TIME SERVICE\r\n*\r\n61396 356 172601 UTC\r\n*\r\n",
       nullptr, DialogueOutcome::kTimeLineReceived, "61396 356 172601 UTC\r*\r", 0.1, 1.5},
      {"control characters in the time line", "OK\r", "CONNECT 1200\r\n*\r\n"
       "\a61396 356 1\n72601\x1a UTC\r\n*\r\n",
       nullptr, DialogueOutcome::kTimeLineReceived, "61396 356 172601 UTC\r*\r", 0.1, 1.0},
      {"silence", nullptr, nullptr, nullptr, DialogueOutcome::kNoModemResponse, "", 5.1, 5.12},
      {"numeric result codes", "0\r", nullptr, nullptr, DialogueOutcome::kNoModemResponse, "",
       5.1, 5.12},
      {"OK without a line end, then no answer", "OK", nullptr, nullptr,
       DialogueOutcome::kNoConnection, "", 45.1, 45.12},
      {"BUSY", "OK\r", "BUSY\r\n", nullptr, DialogueOutcome::kNoConnection, "", 0.1, 0.3},
      {"NO CARRIER", "OK\r", "NO CARRIER\r\n", nullptr, DialogueOutcome::kNoConnection, "", 0.1,
       0.3},
      // The dial wait runs out holding CONNECT: the mark waits still follow.
      {"CONNECT without a line end", "OK\r", "CONNECT", nullptr, DialogueOutcome::kNoTimeData,
       "", 55.1, 55.14},
      {"no mark: one wait only", "OK\r", "CONNECT 1200\r\nTELEPHONE TIME SERVICE\r\n", nullptr,
       DialogueOutcome::kNoTimeData, "", 10.1, 10.4},
      {"one mark only", "OK\r", "CONNECT 1200\r\n*\r\n61396 356 172601 UTC\r\n", nullptr,
       DialogueOutcome::kNoTimeData, "", 10.1, 10.5},
      // The second mark counts only when its own carriage return ends the
      // wait, with nothing but blanks before it.
      {"blanks between the mark and its line end", "OK\r",
       "CONNECT 1200\r\n*\r\n61396 356 172601 UTC *  \r\n", nullptr,
       DialogueOutcome::kTimeLineReceived, "61396 356 172601 UTC *  \r", 0.1, 1.0},
      {"the second mark's line end lost", "OK\r",
       "CONNECT 1200\r\n*\r\n61396 356 172601 UTC *\n61396 356 172602 UTC *\r\n", nullptr,
       DialogueOutcome::kNoTimeData, "", 0.1, 1.0},
      {"a character between the mark and its line end", "OK\r",
       "CONNECT 1200\r\n*\r\n61396 356 172601 UTC *X\r\n", nullptr,
       DialogueOutcome::kNoTimeData, "", 0.1, 1.0},
      {"the line gone between the mark and its line end", "OK\r",
       "CONNECT 1200\r\n*\r\n61396 356 172601 UTC *", nullptr, DialogueOutcome::kNoTimeData,
       "", 10.1, 10.5},
      {"Esc in the init wait", "ATV1Q0E1Z\r\r\n", nullptr, kInit,
       DialogueOutcome::kNoModemResponse, "", 1.0, 1.01},
      {"Esc in the dial wait", "OK\r", nullptr, kDial, DialogueOutcome::kNoConnection, "", 1.0,
       1.01},
      {"Esc in the first mark wait", "OK\r", "CONNECT 1200\r\n", kDial,
       DialogueOutcome::kNoTimeData, "", 1.0, 1.01},
      {"Esc in the second mark wait", "OK\r", "CONNECT 1200\r\n*\r\n", kDial,
       DialogueOutcome::kNoTimeData, "", 1.0, 1.01},
  };
  for (const auto& c : cases) {
    World w;
    w.line.ReplyTo(kInit, c.init_reply);
    w.line.ReplyTo(kDial, c.dial_reply);
    if (c.esc_after) w.line.PressAfter(c.esc_after, 1.0, "\x1b");
    const Settings settings{"1", "15555550100", "+0"};

    const DialogueResult r = RunDialogue(w.ctx, settings);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.time_line, c.time_line) << c.name;
    const bool dialled = c.outcome != DialogueOutcome::kNoModemResponse;
    EXPECT_EQ(w.line.sent(), dialled ? std::string(kInit) + kDial : kInit) << c.name;
    const double elapsed = w.clock.Now() - w.line.sent_at().back();
    EXPECT_GE(elapsed, c.at_least) << c.name;
    // The last pause and the wait after it each see their end up to one
    // idle slice late.
    EXPECT_LE(elapsed, c.at_most + 2 * kSlice) << c.name;
  }
}

// --init's commands go after the design's initialisation and its OK, as a
// command of their own ("AT" added unless given) with their own 5 s wait for
// OK; without that OK the run ends as with no response, saying why.
TEST_F(DialogueTest, InitCommandsFollowTheInitialisationWithTheirOwnOk) {
  static const struct {
    const char* name;
    const char* commands;
    const char* sent;   // the extra command as sent
    const char* reply;  // to it; null: silence
    DialogueOutcome outcome;
    const char* cause;
  } cases[] = {
      {"speaker off", "M0", "ATM0\r", "ATM0\r\r\nOK\r\n", DialogueOutcome::kTimeLineReceived, ""},
      {"given with its AT", "atL1M1", "atL1M1\r", "\r\nOK\r\n",
       DialogueOutcome::kTimeLineReceived, ""},
      {"refused", "M9", "ATM9\r", "ATM9\r\r\nERROR\r\n", DialogueOutcome::kNoModemResponse,
       "the modem answered ERROR to the --init commands \"M9\""},
      {"unanswered", "M0", "ATM0\r", nullptr, DialogueOutcome::kNoModemResponse,
       "no OK to the --init commands \"M0\" within 5 s"},
  };
  for (const auto& c : cases) {
    World w;
    ResetReport();
    w.ctx.init_commands = c.commands;
    w.line.ReplyTo(kInit, "ATV1Q0E1Z\r\r\nOK\r\n");
    w.line.ReplyTo(std::string(kInit) + c.sent, c.reply);
    w.line.ReplyTo(kDial, "\r\nCONNECT 1200\r\n*\r\n61396 356 172601 UTC\r\n*\r\n");
    const Settings settings{"1", "15555550100", "+0"};
    const DialogueResult r = RunDialogue(w.ctx, settings);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    const bool dialled = c.outcome == DialogueOutcome::kTimeLineReceived;
    EXPECT_EQ(w.line.sent(), std::string(kInit) + c.sent + (dialled ? kDial : "")) << c.name;
    EXPECT_EQ(Report().cause, c.cause) << c.name;
    if (!dialled) {
      const double waited = w.clock.Now() - w.line.sent_at().back();
      EXPECT_GE(waited, 5.1) << c.name;
      EXPECT_LE(waited, 5.12 + 2 * kSlice) << c.name;
    }
  }
}

// The time line counts only when its line end was taken within 0.1 s of its
// `*`, and the run was not held off its passes for longer around them; in
// the exact mode only when its passes bracket the `*` within 1 ms. The
// result carries the instant the `*` came.
TEST_F(DialogueTest, RunDialogueTakesOnlyAPromptLineEnd) {
  static const struct {
    const char* name;
    const char* tail;   // after the second `*`, at line pace
    double cr_after;    // the CR this long after the `*` (0: the tail instead)
    double hold_at;     // a hold of the run's waits this long after the `*`
    double hold_for;    // (0: none)
    const char* cause;  // nullptr: the time line counts
    const char* exact_cause;
  } cases[] = {
      {"honest", "\r\n", 0, 0, 0, nullptr, nullptr},
      // The line end the eleventh character after the `*`: 91.7 ms.
      {"ten blanks", "          \r\n", 0, 0, 0, nullptr, nullptr},
      {"carriage return 0.3 s late", "", 0.3, 0, 0,
       "the line end came 0.300 s after its time mark (more than 0.1 s)",
       "the line end came 0.300 s"},
      {"carriage return 3 s late", "", 3.0, 0, 0, "the line end came 3.000 s after its time mark",
       "the line end came 3.000 s"},
      {"sixty blanks", "                                                            \r\n", 0,
       0, 0, "the line end came 0.50", "the line end came 0.50"},
      {"held off between the marks", "\r\n", 0, -0.5, 2.5,
       "the run was held off its passes for 2.", "the run was held off its passes for 2."},
      {"held off between the mark and its line end", "\r\n", 0, 0.0, 0.4,
       "the run was held off its passes for 0.4", "the run was held off its passes for 0.4"},
      {"held off briefly between the marks", "\r\n", 0, -0.5, 0.05, nullptr, nullptr},
      // Held 30 ms from just before the `*`: it and its line end are taken
      // together, which the design's 0.1 s allows and the exact mode cannot
      // vouch for.
      {"held 30 ms across the mark", "\r\n", 0, -kCharTime, 0.030, nullptr,
       "the time mark's instant is known only to within 2"},
      // Held 30 ms once the `*` was taken: the look before its line end
      // comes after it.
      {"held 30 ms after the mark", "\r\n", 0, 0.0, 0.030, nullptr,
       "the time mark's instant is known only to within"},
  };
  for (const auto& c : cases) {
    for (const bool exact : {false, true}) {
      World w;
      w.ctx.exact = exact;
      ResetReport();
      // After the dial's last character: CONNECT and the first mark at once,
      // the time line 1 s later, its `*` last.
      const std::string line = "61396 356 172601 UTC *";
      const double mark_after = 1.0 + static_cast<double>(line.size() - 1) * kCharTime;
      w.line.ReplyTo(kInit, "OK\r");
      w.line.ReplyTo(kDial, "CONNECT 1200\r\n*\r\n", 0.0);
      w.line.ReplyTo(kDial, line.c_str(), 1.0);
      if (c.cr_after > 0) {
        w.line.ReplyTo(kDial, "\r\n", mark_after + c.cr_after);
      } else {
        w.line.ReplyTo(kDial, c.tail, mark_after + kCharTime);
      }
      if (c.hold_for > 0) w.wait.HoldAfter(kDial, mark_after + c.hold_at, c.hold_for);
      const Settings settings{"1", "15555550100", "+0"};

      const DialogueResult r = RunDialogue(w.ctx, settings);
      const char* cause = exact ? c.exact_cause : c.cause;
      const std::string what = std::string(c.name) + (exact ? " (exact)" : "");
      if (cause == nullptr) {
        EXPECT_EQ(r.outcome, DialogueOutcome::kTimeLineReceived) << what << ": " << Report().cause;
        // Unless the run was held, the `*` came at most a pass before the
        // instant taken; in the exact mode within the bracket it asks for.
        const double mark_at = w.line.sent_at().back() + mark_after;
        if (c.hold_for == 0 || exact) {
          EXPECT_NEAR(static_cast<double>(r.mark.instant_ns) / 1e9, mark_at, 0.002) << what;
        }
        if (exact) {
          EXPECT_LE(r.mark.BoundNs(), kMostExactBoundNs) << what;
          EXPECT_LE(static_cast<double>(r.mark.earliest_ns) / 1e9, mark_at) << what;
        }
      } else {
        EXPECT_EQ(r.outcome, DialogueOutcome::kNoTimeData) << what;
        EXPECT_TRUE(Report().cause.starts_with(cause)) << what << ": " << Report().cause;
      }
    }
  }
  ResetReport();
}

// A time line counts only when it came while its own wait looked: one that
// was already waiting when that wait began (the run held off before it, or
// the line held back and delivered in one burst) may have waited for any
// time, whatever its own characters' timing.
TEST_F(DialogueTest, RunDialogueTakesOnlyALineThatCameWhileItsWaitLooked) {
  static const struct {
    const char* name;
    const char* header;     // after CONNECT, from 0.3 s after the dial
    double burst_at;        // then the rest in one burst, this long after the dial
    const char* burst;
    double hold_at, hold_for;  // a hold of the run's waits, from the dial
  } cases[] = {
      {"held before the wait for the time line", "*\r\n", 0, nullptr, 0.1, 2.5},
      {"the header's line end late, then a burst with the time line", "*", 1.5,
       "\r\n61396 356 172601 UTC *\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    for (const bool exact : {false, true}) {
      World w;
      w.ctx.exact = exact;
      ResetReport();
      w.line.ReplyTo(kInit, "OK\r");
      w.line.ReplyTo(kDial, "CONNECT 1200\r\n", 0.0);
      w.line.ReplyTo(kDial, c.header, 0.3);
      if (c.burst != nullptr) {
        w.line.BurstAfter(kDial, c.burst_at, c.burst);
      } else {
        w.line.ReplyTo(kDial, "61396 356 172601 UTC *\r\n", 1.0);
      }
      if (c.hold_for > 0) w.wait.HoldAfter(kDial, c.hold_at, c.hold_for);
      const Settings settings{"1", "15555550100", "+0"};

      const DialogueResult r = RunDialogue(w.ctx, settings);
      const std::string what = std::string(c.name) + (exact ? " (exact)" : "");
      EXPECT_EQ(r.outcome, DialogueOutcome::kNoTimeData) << what;
      EXPECT_EQ(Report().cause, "the time mark was waiting when the wait for the time line began")
          << what;
    }
  }
  ResetReport();
}

TEST_F(DialogueTest, RunDialogueDialsAfterTheFullInitWaitWithoutLineEnd) {
  World w;
  w.line.ReplyTo(kInit, "OK");
  RunDialogue(w.ctx, Settings{"1", "15555550100", "+0"});
  const std::vector<double>& at = w.line.sent_at();
  ASSERT_GT(at.size(), 10u);
  // 0.1 s after the carriage return, the 5 s wait, the 1 s settle.
  EXPECT_GE(at[10] - at[9], 6.1);
  EXPECT_LE(at[10] - at[9], 6.13);
}

TEST_F(DialogueTest, RunDialogueScreen) {
  static const struct {
    const Deliverable* deliverable;
    int echo_row;
  } cases[] = {{&kTelclock, 11}, {&kTelclkfd, 13}};
  for (const auto& c : cases) {
    World w(36000.0, *c.deliverable);
    w.console.SetScrollWindow(1, 24);  // as the run leaves it before the dialogue
    w.console.MoveTo(8, 1);
    w.console.Write("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    w.line.ReplyTo(kInit, "ATV1Q0E1Z\r\r\nOK\r\n");
    w.line.ReplyTo(kDial, "ATDT15555550100\r\r\nCONNECT 1200\r\n*\r\n61396 356 172601 UTC\r\n*\r\n");

    const DialogueResult r = RunDialogue(w.ctx, Settings{"1", "15555550100", "+0"});
    const std::string_view program = c.deliverable->program;
    EXPECT_EQ(r.outcome, DialogueOutcome::kTimeLineReceived) << program;
    // The notice over what stood on row 8, the rest of that row kept.
    EXPECT_EQ(w.console.RowText(8).substr(0, 39), "Now dialing time service...XXXXXXXXXXXX")
        << program;
    EXPECT_EQ(w.console.At(8, 1).fg, 11) << program;
    EXPECT_EQ(w.console.WindowTop(), 11) << program;
    EXPECT_EQ(w.console.WindowBottom(), 25) << program;
    EXPECT_TRUE(w.console.CursorVisible()) << program;
    EXPECT_EQ(w.console.Foreground(), 15) << program;

    const std::vector<std::string> echo = {
        "ATV1Q0E1Z", "", "OK", "ATDT15555550100", "", "CONNECT 1200", "*",
        "61396 356 172601 UTC", "*", ""};
    for (std::size_t i = 0; i < echo.size(); ++i) {
      const int row = c.echo_row + static_cast<int>(i);
      std::string text = w.console.RowText(row);
      text.erase(text.find_last_not_of(' ') + 1);
      EXPECT_EQ(text, echo[i]) << program << " row " << row;
      if (!echo[i].empty()) {
        EXPECT_EQ(w.console.At(row, 1).fg, 15) << program << " row " << row;
      }
    }
    EXPECT_EQ(w.console.Row(), c.echo_row + static_cast<int>(echo.size()) - 1) << program;
    EXPECT_EQ(w.console.Column(), 1) << program;
  }
}

}  // namespace
}  // namespace telclock

namespace telclock {
namespace {

// ACTS's lines: 50 characters and CR LF, a second apart, each mark as given.
void ActsLines(World& w, double first, std::string_view marks) {
  for (std::size_t i = 0; i < marks.size(); ++i) {
    std::string line = "61408 27-01-03 09:16:5" + std::to_string(i) + " 00 0 +.1 045.0 UTC(NIST) ";
    line += marks[i];
    w.line.Arrive(first + static_cast<double>(i), line + "\r\n");
  }
}

// In the exact mode every ACTS mark goes straight back and the wait takes
// the first `#`, else the last `*` that counted; the design's setting takes
// the first line and sends nothing. A European line's `#` is its
// mark, and its instant the CR after it.
TEST_F(DialogueTest, TimeLinesOfTheServicesThatMarkWithHash) {
  static const struct {
    const char* name;
    bool exact;
    const char* marks;      // one ACTS line a second
    const char* taken;      // the second of the line taken
    const char* echoed;     // what went back
    const char* calibration;
  } cases[] = {
      {"calibrated", true, "**##", "52", "**#", "echo calibration took"},
      {"never calibrated", true, "*************", "59", "**********",
       "no # within 10 s: the service's nominal delay"},
      {"design's setting", false, "**##", "50", "", ""},
  };
  for (const auto& c : cases) {
    World w;
    w.ctx.exact = c.exact;
    ActsLines(w, w.clock.Now() + 0.1, c.marks);
    const TimeLine line = TakeTimeLine(w.ctx);
    ASSERT_TRUE(line.counts) << c.name << ": " << line.refusal;
    EXPECT_EQ(line.service.form, LineForm::kActs) << c.name;
    EXPECT_EQ(line.text.substr(15, 8), std::string("09:16:") + c.taken) << c.name;
    EXPECT_EQ(line.service.time_code, std::string("61408 003 0916") + c.taken + " UTC") << c.name;
    EXPECT_EQ(w.line.sent(), c.echoed) << c.name;
    EXPECT_EQ(line.calibration, c.calibration) << c.name;
  }

  // A `#` line that does not count (its line end 0.3 s late) is waited past
  // for the next one.
  {
    World w;
    w.ctx.exact = true;
    const double start = w.clock.Now() + 0.1;
    ActsLines(w, start, "*");
    const std::string late = "61408 27-01-03 09:16:51 00 0 +.1 031.0 UTC(NIST) #";
    w.line.Arrive(start + 1.0, late);
    w.line.Arrive(start + 1.0 + static_cast<double>(late.size()) * kCharTime + 0.3, "\r\n");
    w.line.Arrive(start + 2.0, "61408 27-01-03 09:16:52 00 0 +.1 031.0 UTC(NIST) #\r\n");
    const TimeLine line = TakeTimeLine(w.ctx);
    ASSERT_TRUE(line.counts) << line.refusal;
    EXPECT_EQ(line.text.substr(15, 8), "09:16:52");
    EXPECT_EQ(line.calibration, "echo calibration took");
    EXPECT_EQ(w.line.sent(), "*##");
  }

  // A `#` of no service's length is no mark; a European line's is, and its
  // instant is the CR's.
  World w;
  const std::string european =
      "1995-01-23 20:58:51 MEZ  10402303260219950123195849740+40000500              #";
  const double start = w.clock.Now() + 0.1;
  w.line.Arrive(start, "61408 003 091656 UTC #\r\n" + european + "\r\n");
  const TimeLine line = TakeTimeLine(w.ctx);
  ASSERT_TRUE(line.counts) << line.refusal;
  EXPECT_TRUE(line.text.ends_with("\r" + european + "\r")) << line.text;
  EXPECT_EQ(line.service.form, LineForm::kEuropean);
  EXPECT_EQ(line.service.time_code, "49740 023 195851 UTC");
  const double cr_at = start + static_cast<double>(24 + european.size()) * kCharTime;
  EXPECT_NEAR(static_cast<double>(line.mark.instant_ns) / 1e9, cr_at, 0.002);
}

}  // namespace
}  // namespace telclock
