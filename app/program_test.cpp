/*
 * Runs RunProgram on a console model, a scripted modem and a clock moved by hand, and checks the
 * screen, the exit status, the calls on the link and the changes of the clock. A test first
 * scripts the modem's replies and hooks on the transport, then the fixture's Run turns its
 * arguments into a command tail and makes one run. Tests that loop over cases put a new console
 * and transport in place for each case, but the time source goes on, so counts of clock changes
 * are compared with a count taken before the run. The report is shared state that RunProgram
 * resets at its start, so it must be read before the next run.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/local_clock.h"
#include "app/mark_handoff.h"
#include "app/report.h"
#include "app/settings.h"
#include "app/stop.h"
#include "testing/fake_idle_wait.h"
#include "testing/fake_keyboard.h"
#include "testing/fake_transport.h"
#include "testing/manual_time_source.h"
#include "testing/recording_error_trap.h"

namespace telclock {
namespace {

using testing::ClockMovingWait;
using testing::FakeKeyboard;
using testing::FakeTransport;
using testing::LocalNoonNs;
using testing::ManualTimeSource;
using testing::RecordingErrorTrap;

// Compared with the untrimmed RowText, so a separator that is one column short or shifted fails.
const std::string kSeparator(kScreenColumns, '\xC4');
// The transport fake answers when the run has sent exactly this text, so it must match the
// dialogue's init command to the character, carriage return included.
const std::string kInit = "ATV1Q0E1Z\r";
// The command's own echo comes first (E1 asks the modem for it), then the result. The echo is what
// the tests of failed reads find on the screen.
const std::string kInitReply = "ATV1Q0E1Z\r\r\nOK\r\n";
// The service's header up to its mark, and the time line, which comes while
// the run waits for it.
const std::string kServiceReply = "CONNECT 1200\r\nTime service\r\n*\r\n";
// Day 61396, the 356th of its year, at 17:26:01 UTC. The line alone does not count: its mark is
// the "*" on the next line, with a line end after it.
const std::string kTimeLine = "61396 356 172601 UTC\r\n*\r\n";

// On a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
// erased and the row compares equal to "".
std::string Trim(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Groups eleven digits as 1-3-3-4: "12345678901" becomes "1-234-567-8901". Written apart from the
// program's GroupedNumber, so that a mistake there is not repeated in the expected text. With
// fewer than seven characters substr throws.
std::string Grouped(std::string_view n) {
  return std::string(n.substr(0, 1)) + "-" + std::string(n.substr(1, 3)) + "-" +
         std::string(n.substr(4, 3)) + "-" + std::string(n.substr(7, 4));
}

// For the behaviour that the two programs share; where they differ, a test reads the deliverable's
// own fields, such as closes_before_clock, for what to expect.
const Deliverable* const kBoth[] = {&kTelclock, &kTelclkfd};

// One run on the console model, with a modem that answers as the test says
// and a clock that moves a millisecond at every read.
class RunTest : public ::testing::Test {
 protected:
  // The step is in nanoseconds: 1,000,000 is the millisecond of each read. Time therefore passes
  // between two readings of the clock, which the tests of marks and offsets count on.
  RunTest() : source_(LocalNoonNs()), clock_(source_) { source_.SetStep(1'000'000); }
  // The stop signal is global. One left over from another test would end the run before the link
  // is opened and replace its status. Tests that loop over signals must clear it themselves, as
  // this runs once per test.
  void SetUp() override { g_stop_signal = 0; }
  void TearDown() override { g_stop_signal = 0; }

  // Makes one run with the fixture's current options_ and hand-offs. EndRunOnClose stays in force
  // on the transport, so a test that goes from telclkfd to telclock needs a new FakeTransport in
  // between.
  int Run(const Deliverable& d, const std::vector<std::string>& args) {
    // FossilLink's Close ends the run: the fake does the same for telclkfd.
    if (&d == &kTelclkfd) transport_.EndRunOnClose();
    // The program's name takes the first place, as in main, and the count passed to CommandTail is
    // args.size() + 1: it includes the name but not the closing null pointer.
    std::vector<const char*> argv{"prog"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const std::string tail = CommandTail(static_cast<int>(args.size()) + 1, argv.data());
    return RunProgram(d, tail, console_, transport_, clock_, keyboard_, wait_, options_,
                      handoffs_);
  }
  // A modem that answers the init command and the dial of `number`.
  void AnswerInit() { transport_.ReplyTo(kInit, kInitReply); }
  // The key is the whole dial command, so a run that dials another number gets no answer and ends
  // with "No connection". `reply` answers the dial; `later` is held back until the run waits for
  // more.
  void AnswerDial(std::string reply, std::string number = std::string(DefaultNumber()),
                  std::string later = {}) {
    transport_.ReplyTo("ATDT" + number + "\r", std::move(reply), std::move(later));
  }

  std::string Row(int row) const { return Trim(console_.RowText(row)); }
  // The row that shows exactly `text`, or 0.
  int FindRow(std::string_view text) const {
    // Rows count from 1, which leaves 0 free to mean "not found". The whole row must match, apart
    // from blanks at its end; AnyRowHas accepts the text anywhere in a row.
    for (int r = 1; r <= kScreenRows; ++r) {
      if (Row(r) == text) return r;
    }
    return 0;
  }
  bool AnyRowHas(std::string_view text) const {
    for (int r = 1; r <= kScreenRows; ++r) {
      if (console_.RowText(r).find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Must stay declared before clock_ and wait_: both are built on it, and members are initialised
  // in the order of their declaration.
  ManualTimeSource source_;
  LocalClock clock_;
  Console console_;
  FakeTransport transport_;
  FakeKeyboard keyboard_;
  ClockMovingWait wait_{source_};
  // Kept from run to run within a test, unlike the console and transport that the loops renew, so
  // an option set for one case holds for the later ones too.
  RunOptions options_;
  std::vector<MarkHandoff*> handoffs_;
};

// Checks the fixed layout of the screen's top ten rows and the state at the moment the port is
// opened. The "@" in an expected row is replaced by the default number.
TEST_F(RunTest, HeaderAndSummaryOfBothPrograms) {
  static const struct {
    const Deliverable* d;
    std::vector<std::string> args;
    const char* rows[3];  // rows 4 to 6
    // The column of the ":" in rows 4 to 6, the same in all three as the labels are aligned: "
    // Using COM port" fills 15 columns, so its colon stands in column 16.
    int colon;
    const char* open;
  } cases[] = {
      {&kTelclock, {}, {" Using COM port: COM1", " Dialing number: @", "Time difference: +0 hours"}, 16, "Open 1"},
      {&kTelclock,
       {"/c2", "/n5551234", "/d-5"},
       {" Using COM port: COM2", " Dialing number: 5551234", "Time difference: -5 hours"}, 16, "Open 2"},
      {&kTelclkfd, {}, {"Using FOSSIL port: 0", "   Dialing number: @", "  Time difference: +0 hours"}, 18, "Open 0"},
      {&kTelclkfd,
       {"/C3", "/D12"},
       {"Using FOSSIL port: 3", "   Dialing number: @", "  Time difference: +12 hours"}, 18, "Open 3"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.d->program) + " case " + c.open;
    console_ = Console();
    transport_ = FakeTransport();
    int open_row = 0, open_column = 0;
    bool open_cursor = true;
    // Set after the transport is renewed, since the assignment would drop the hook. The cursor has
    // to be noted here, as the dialogue writes more to the screen before the run returns.
    transport_.on_open = [&] {
      open_row = console_.Row();
      open_column = console_.Column();
      // WriteHeader hides the cursor.
      open_cursor = console_.CursorVisible();
    };
    // The modem stays silent.
    EXPECT_EQ(Run(*c.d, c.args), 10) << name;

    // Title: the program's name at the left, the notice ending in column 80.
    const std::string title = console_.RowText(1);
    EXPECT_EQ(title.substr(0, c.d->title_left.size() + 1), std::string(c.d->title_left) + " ") << name;
    // A character in column 80 shows that the notice is set flush right, not just appended to the
    // title.
    EXPECT_NE(title[kScreenColumns - 1], ' ') << name;
    // The first pair of blanks must come straight after the program's name. This holds the padding
    // of TitleLine to one gap of two blanks or more between the two texts.
    EXPECT_EQ(title.find("  "), c.d->title_left.size()) << name << ": the notice is one text";
    // The colours are plain numbers here, so that a changed constant in the program shows up: 11
    // light cyan, 14 yellow, 10 light green, 12 light red, 15 white.
    EXPECT_EQ(console_.At(1, 1).fg, 11) << name;
    EXPECT_EQ(console_.At(1, 80).fg, 11) << name;
    EXPECT_EQ(console_.RowText(2), kSeparator) << name;
    EXPECT_EQ(console_.At(2, 80).fg, 14) << name;
    EXPECT_EQ(Row(3), "") << name;
    for (int i = 0; i < 3; ++i) {
      std::string expected = c.rows[i];
      if (const auto at = expected.find('@'); at != std::string::npos) {
        expected.replace(at, 1, DefaultNumber());
      }
      EXPECT_EQ(Row(4 + i), expected) << name;
      EXPECT_EQ(console_.At(4 + i, c.colon).ch, ':') << name << " row " << 4 + i;
      EXPECT_EQ(console_.At(4 + i, 1).fg, 10) << name << " row " << 4 + i;
    }
    EXPECT_EQ(Row(7), "") << name;
    EXPECT_EQ(Row(8), "Now dialing time service...") << name;
    EXPECT_EQ(Row(9), "") << name;
    EXPECT_EQ(console_.RowText(10), kSeparator) << name;
    EXPECT_EQ(console_.At(10, 1).fg, 14) << name;

    // The link is opened below the header, with the cursor still hidden.
    EXPECT_EQ(open_row, 11) << name;
    // The separator fills all 80 columns of row 10, and its newline then moves down one row, not
    // two. An extra wrap would put the cursor on row 12.
    EXPECT_EQ(open_column, 1) << name;
    EXPECT_FALSE(open_cursor) << name;
    // The exact list also proves a single release: the failure's end closes the link, and the
    // clean-up in Execute then finds it closed.
    EXPECT_EQ(transport_.calls(), (std::vector<std::string>{c.open, "DiscardInput", "Close"})) << name;
  }
}

TEST_F(RunTest, LongNumberPushesTheSummaryDownButNotTheSeparator) {
  // The label " Dialing number: " takes 17 columns and 17 + 75 = 92 is more than 80, so the
  // console moves the number as a whole to the next row. At 75 digits it still fits in one row.
  const std::string number(75, '7');
  AnswerInit();
  EXPECT_EQ(Run(kTelclock, {"/N" + number}), 11);
  EXPECT_EQ(Row(4), " Using COM port: COM1");
  EXPECT_EQ(Row(5), " Dialing number:");
  EXPECT_EQ(Row(6), number);
  EXPECT_EQ(Row(7), "Time difference: +0 hours");
  EXPECT_EQ(Row(8), "Now dialing time service...");
  // The summary has grown by a row, but Steps moves to row 10 explicitly before it writes the
  // separator, so the line stays where the shorter summary has it.
  EXPECT_EQ(console_.RowText(10), kSeparator);
  EXPECT_NE(transport_.sent().find("ATDT" + number + "\r"), std::string::npos);
}

TEST_F(RunTest, UsageTextOfBothProgramsLeavesTheModemAlone) {
  // Row 9 of the screen: ShowHelp adds the grouped number to that usage line itself, so the text
  // in the deliverable ends before it.
  const std::string number_line = "number - Phone number to dial, default " + Grouped(DefaultNumber());
  static const struct {
    int color;
    const char* telclock;
    const char* telclkfd;  // nullptr: as telclock
  } rows[] = {
      {15, "Use: TELCLOCK /Cport /Nnumber /Ddiff", "Use: TELCLKFD /Cport /Nnumber /Ddiff"},
      {10, "", nullptr},
      {10, "Where:", nullptr},
      {10, "", nullptr},
      {10, "port   - COM port to use, 1 or 2, default 1", "port   - FOSSIL port to use, default 0"},
      {10, "@", nullptr},
      {10, "diff   - Time difference, default 0", nullptr},
      {10, "", nullptr},
      {15, "TELCLOCK /C1 /D-4", "TELCLKFD /C1 /D-4"},
      {10, "", nullptr},
      {10, "This example dials using COM1, and sets the time to UTC minus four hours,",
       "This example dials using port 1, and sets the time to UTC minus four hours,"},
      {10, "which is Eastern Standard Time", nullptr},
  };
  // A "?" asks for help alone, after another switch, and even as the value of a switch: "/N?"
  // shows the text and does not dial.
  static const std::vector<std::string> requests[] = {{"?"}, {"/C1", "?"}, {"/N?"}};
  for (const Deliverable* d : kBoth) {
    for (const auto& args : requests) {
      const std::string name = std::string(d->program) + " " + args.back();
      console_ = Console();
      transport_ = FakeTransport();
      EXPECT_EQ(Run(*d, args), 0) << name;
      EXPECT_EQ(console_.RowText(2), kSeparator) << name;
      for (int i = 0; i < 12; ++i) {
        const int row = 4 + i;
        std::string text = d == &kTelclkfd && rows[i].telclkfd ? rows[i].telclkfd : rows[i].telclock;
        if (text == "@") text = number_line;
        EXPECT_EQ(Row(row), text) << name << " row " << row;
        // An empty line puts no character in column 1, so there is no colour of its own to check.
        if (!text.empty()) {
          EXPECT_EQ(console_.At(row, 1).fg, rows[i].color) << name << " row " << row;
        }
      }
      EXPECT_EQ(Row(16), "") << name;
      // ShowHelp sets no position: it starts on row 4, where the header left the cursor, and its
      // twelve lines end with the cursor on row 16. A change to the header's height would shift
      // the bright rows away from their lines.
      EXPECT_EQ(console_.Row(), 16) << name;
      EXPECT_FALSE(console_.CursorVisible()) << name;
      EXPECT_TRUE(transport_.calls().empty()) << name;
    }
  }
}

// ReadSettings ends the run here, before the summary is written, so rows 5 to 10 stay blank and
// the complaint stands on row 4. The port's letter is shown in upper case: "/cx" gives "X".
TEST_F(RunTest, PortComplaintEndsTheRunBeforeTheLink) {
  static const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"/C3"}, "Illegal COM port: 3"},
      {{"/cx", "/N123"}, "Illegal COM port: X"},
  };
  for (const auto& c : cases) {
    console_ = Console();
    transport_ = FakeTransport();
    EXPECT_EQ(Run(kTelclock, c.args), 2) << c.line;
    EXPECT_EQ(Row(4), c.line);
    EXPECT_EQ(console_.At(4, 1).fg, 12) << c.line;
    for (int row = 5; row <= 10; ++row) EXPECT_EQ(Row(row), "") << c.line << " row " << row;
    EXPECT_TRUE(transport_.calls().empty()) << c.line;
  }
}

// Every end from the opening of the link on releases it exactly once, after
// the end's message.
TEST_F(RunTest, EveryEndReleasesTheLinkOnce) {
  // Each value lets the call get further than the one before or fail in another way. kInitOnly
  // leaves the dial unanswered and kBusy answers it with a refusal; both must come to the same
  // end.
  enum Modem { kSilent, kInitOnly, kBusy, kNoMark, kService };
  static const struct {
    Modem modem;
    const char* message;  // nullptr: the clock is set
    int status;
  } cases[] = {
      {kSilent, "No response from modem", 10},
      {kInitOnly, "No connection", 11},
      {kBusy, "No connection", 11},
      {kNoMark, "Connection error - no time data received", 12},
      {kService, nullptr, 0},
  };
  for (const Deliverable* d : kBoth) {
    for (const auto& c : cases) {
      const std::string name = std::string(d->program) + " " + (c.message ? c.message : "time set");
      console_ = Console();
      transport_ = FakeTransport();
      if (c.modem != kSilent) AnswerInit();
      if (c.modem == kBusy) AnswerDial("BUSY\r\n");
      if (c.modem == kNoMark) AnswerDial("CONNECT 1200\r\n");
      if (c.modem == kService) AnswerDial(kServiceReply, std::string(DefaultNumber()), kTimeLine);
      // -1 cannot be a count of sets, so a Close that never came cannot pass for one that came
      // before the clock was set.
      int sets_at_close = -1;
      transport_.on_close = [&] { sets_at_close = source_.sets(); };
      const int sets_before = source_.sets();

      // When telclkfd sets the clock, Close ends the run by itself, and the 0 is the status of
      // that end. On a failure the status of Close must not win: EndAfterRelease catches its end
      // and puts the failure's own status in place.
      EXPECT_EQ(Run(*d, {}), c.status) << name;
      EXPECT_EQ(transport_.Count("Close"), 1) << name;
      EXPECT_EQ(transport_.calls().back(), "Close") << name;
      EXPECT_FALSE(AnyRowHas("has occurred!")) << name;
      if (c.message) {
        const int row = FindRow(c.message);
        // Row 10 holds the separator, so the message must be below it. FindRow's 0 for a missing
        // message fails here too, before Row(row - 1) is asked for.
        ASSERT_GT(row, 10) << name;
        EXPECT_EQ(Row(row - 1), "") << name;
        EXPECT_EQ(console_.At(row, 1).fg, 12) << name;
        EXPECT_EQ(console_.Row(), row + 1) << name;
        EXPECT_EQ(source_.sets(), sets_before) << name << ": the clock was set";
      } else {
        EXPECT_GT(source_.sets(), sets_before) << name << ": the clock was not set";
        // telclock hangs up before it sets the clock, telclkfd after the display.
        if (d->closes_before_clock) {
          // No set had happened yet when the link was closed, so the whole change of the clock
          // came after the hang-up.
          EXPECT_EQ(sets_at_close, sets_before) << name;
        } else {
          // The count at the close is already the final one: nothing was set after it.
          EXPECT_EQ(sets_at_close, source_.sets()) << name;
        }
      }
    }
  }
}

// The trap writes on row 24 and its newline scrolls the whole screen, as the dialogue has not yet
// set its window. The message ends up on row 23 and the separator moves from row 2 to row 1.
TEST_F(RunTest, ErrorTrapBeforeTheWindowScrollsTheTitleAway) {
  for (const Deliverable* d : kBoth) {
    const std::string name(d->program);
    console_ = Console();
    transport_ = FakeTransport();
    transport_.FailOpenWith(err::kDeviceUnavailable);
    EXPECT_EQ(Run(*d, {}), 68) << name << ": the status is the code";
    EXPECT_EQ(Row(23), "Error 68 has occurred! Program operation terminated.") << name;
    EXPECT_EQ(console_.At(23, 1).fg, 12) << name;
    EXPECT_TRUE(console_.At(23, 1).blink) << name;
    EXPECT_EQ(Row(24), "") << name;
    EXPECT_EQ(console_.RowText(1), kSeparator) << name << ": the title stays";
    // Close follows although Open failed: the trap releases a link that is still being opened.
    // DiscardInput is absent, as the run never got past Open.
    EXPECT_EQ(transport_.calls(), (std::vector<std::string>{"Open " + std::string(1, d->default_port), "Close"}))
        << name;
  }
}

TEST_F(RunTest, ErrorTrapInTheWindowKeepsTheHeader) {
  for (const Deliverable* d : kBoth) {
    const std::string name(d->program);
    console_ = Console();
    transport_ = FakeTransport();
    AnswerInit();
    // The first read delivers the "A" of the modem's echo and the second one fails, so the error
    // comes in the middle of the dialogue.
    transport_.FailReadWith(2, err::kCommBufferOverflow);
    EXPECT_EQ(Run(*d, {}), 69) << name;
    EXPECT_EQ(Row(24), "Error 69 has occurred! Program operation terminated.") << name;
    EXPECT_TRUE(console_.At(24, 1).blink) << name;
    // With the window in place the same message stays on row 24 and the cursor goes on to row 25
    // without moving the header.
    EXPECT_EQ(console_.Row(), 25) << name;
    EXPECT_EQ(console_.RowText(1).substr(0, d->title_left.size()), d->title_left) << name;
    EXPECT_EQ(console_.RowText(10), kSeparator) << name;
    EXPECT_EQ(Row(d->echo_row), "A") << name << ": the echo before the failed read";
    EXPECT_EQ(transport_.Count("Close"), 1) << name;
    EXPECT_EQ(transport_.calls().back(), "Close") << name;
  }
}

// For a deliverable that ignores this error the trap returns, so the code that raised it carries
// on: the read gives no character, the init still succeeds and the run dials. With no answer to
// the dial it ends with 11. In the other program the trap ends the run with the code, 57, before
// the dial.
TEST_F(RunTest, DeviceIoErrorLetsOnlyTelclockGoOn) {
  for (const Deliverable* d : kBoth) {
    const std::string name(d->program);
    console_ = Console();
    transport_ = FakeTransport();
    AnswerInit();
    transport_.FailReadWith(1, err::kDeviceIoError);
    // telclock ends with the dialogue's failure, telclkfd with the code.
    EXPECT_EQ(Run(*d, {}), d->ignores_device_io_error ? 11 : 57) << name;
    const bool went_on = transport_.sent().find("ATDT") != std::string::npos;
    if (d->ignores_device_io_error) {
      EXPECT_TRUE(went_on) << name;
      EXPECT_FALSE(AnyRowHas("has occurred!")) << name;
      EXPECT_EQ(Row(d->echo_row), "TV1Q0E1Z") << name << ": the failed read delivered nothing";
      EXPECT_NE(FindRow("No connection"), 0) << name;
    } else {
      EXPECT_FALSE(went_on) << name;
      EXPECT_EQ(Row(24), "Error 57 has occurred! Program operation terminated.") << name;
    }
    EXPECT_EQ(transport_.Count("Close"), 1) << name;
  }
}

TEST_F(RunTest, StopRequestReleasesTheLinkAndEndsWithItsSignal) {
  // The three moments differ in the state of the link: not opened, so no Close at all; open and
  // held, so the run must release it; and being closed, where the state is already kClosed and a
  // second Close must not follow.
  enum When { kBeforeRun, kWhileOpen, kAtHangUp };
  static const struct {
    const Deliverable* d;
    When when;
    int signal;
    int closes;
  } cases[] = {
      {&kTelclock, kBeforeRun, SIGINT, 0},  {&kTelclkfd, kBeforeRun, SIGHUP, 0},
      {&kTelclock, kWhileOpen, SIGTERM, 1}, {&kTelclkfd, kWhileOpen, SIGQUIT, 1},
      {&kTelclock, kAtHangUp, SIGTERM, 1},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.d->program) + " signal " + std::to_string(c.signal);
    console_ = Console();
    transport_ = FakeTransport();
    g_stop_signal = 0;
    AnswerInit();
    AnswerDial(kServiceReply, std::string(DefaultNumber()), kTimeLine);
    if (c.when == kBeforeRun) g_stop_signal = c.signal;
    // DiscardInput is the first call after Open, so the stop comes when the link has just been
    // taken.
    if (c.when == kWhileOpen) transport_.on_discard = [&] { g_stop_signal = c.signal; };
    if (c.when == kAtHangUp) transport_.on_close = [&] { g_stop_signal = c.signal; };

    // SIGTERM, 15, gives 143. Execute puts this status in place last, so it also wins over the
    // status that the end made by telclkfd's Close carries.
    EXPECT_EQ(Run(*c.d, {}), 128 + c.signal) << name;
    EXPECT_EQ(transport_.Count("Close"), c.closes) << name;
    if (c.when == kBeforeRun) {
      EXPECT_TRUE(transport_.calls().empty()) << name;
      // The stop is honoured only after the screen's top part is written, just before the port is
      // opened.
      EXPECT_EQ(console_.RowText(10), kSeparator) << name;
    } else {
      EXPECT_EQ(transport_.calls().back(), "Close") << name;
    }
  }
}

TEST_F(RunTest, TheErrorTrapBelongsToTheRunOnly) {
  RecordingErrorTrap outside;
  EXPECT_EQ(Run(kTelclock, {"?"}), 0);
  // Raised after the run has returned: it must reach the outer trap, and just once. If the run's
  // own trap were still installed, its handler would refer to a Run that no longer exists.
  RaiseError(99);
  EXPECT_EQ(outside.codes(), std::vector<int16_t>{99});
}

// A daemon's end of the hand-off that records what it is given.
class RecordingHandoff final : public MarkHandoff {
 public:
  std::string Name() const override { return "the test's daemon"; }
  int Check() override {
    ++checks;
    // Noted before the refusal is returned, as ErrorTrap adds its general words for a code only
    // when no cause is there yet. For 68 those words would speak of the serial device.
    if (check_refusal != 0) ReportCause("the test's daemon takes no samples");
    return check_refusal;
  }
  // The sample is recorded before the refusal is decided, so the refused one counts too: with
  // fail_at = 2 two samples are kept. With fail_at = 0 nothing is refused, as the size is at least
  // 1 by then.
  int Deliver(const MarkSample& sample) override {
    samples.push_back(sample);
    return static_cast<int>(samples.size()) == fail_at ? 68 : 0;
  }
  int check_refusal = 0;
  int fail_at = 0;  // the delivery (from 1) that the daemon refuses
  int checks = 0;
  std::vector<MarkSample> samples;
};

// The UTC second that "61396 356 1726ss UTC" names (22 December 2026).
int64_t LineSecondNs(int second) {
  // Day 61396 less 40587, the Modified Julian Day of 1 January 1970, is 20,809 days. The int64_t
  // makes the whole product 64 bits wide; in int the factor of a thousand million would overflow.
  return (int64_t{20'809} * 86'400 + 17 * 3'600 + 26 * 60 + second) * 1'000'000'000;
}

// The service's lines from kTimeLine on (17:26:01) and `count` more after it
// (17:26:02, 17:26:03, ...), with `extra` first among those.
std::vector<std::string> Lines(int count, std::string extra = {}) {
  // The seconds are written as "0" and one digit, so they must not pass 9: `count` may be at most
  // 8, or 7 with `extra`. The extra line takes the place of second 02, and the numbered ones then
  // start at 03.
  std::vector<std::string> lines{kTimeLine};
  if (!extra.empty()) lines.push_back(extra);
  for (int i = 0; i < count; ++i) {
    lines.push_back("61396 356 17260" + std::to_string(2 + i + (extra.empty() ? 0 : 1)) +
                    " UTC\r\n*\r\n");
  }
  return lines;
}

// A query measures and sets nothing, needs no right to set the clock, and
// shows the service's time as the new one.
TEST_F(RunTest, AQueryLeavesTheClockAloneAndShowsTheServicesTime) {
  for (const Deliverable* d : kBoth) {
    const std::string name(d->program);
    console_ = Console();
    transport_ = FakeTransport();
    AnswerInit();
    AnswerDial(kServiceReply, std::string(DefaultNumber()), kTimeLine);
    // If the query still asked whether the clock can be set, the run would end in the error trap
    // instead of with 0.
    source_.RefuseCheckWith(err::kPermissionDenied);  // the clock may not be set
    options_.query = true;
    const int sets = source_.sets();
    const int steps = source_.steps();
    EXPECT_EQ(Run(*d, {}), 0) << name;
    EXPECT_EQ(source_.sets(), sets) << name;
    EXPECT_EQ(source_.steps(), steps) << name;
    EXPECT_TRUE(Report().queried) << name;
    EXPECT_FALSE(Report().clock_set) << name;
    // The label of the time stands three rows below this message. When the message is missing,
    // FindRow gives 0 and time_row is 3, which the next check stops before the rows are read.
    const int time_row = FindRow("Downloaded time and date successfully.") + 3;
    ASSERT_GT(time_row, 13) << name;
    // The value starts in column 19, after the label. The difference is 0 hours here, so the local
    // time shown equals the UTC time of the line.
    EXPECT_EQ(Row(time_row).substr(18), "17:26:01") << name << ": " << Row(time_row);
    EXPECT_EQ(Row(time_row + 1).substr(18), "12-22-2026") << name;
    EXPECT_EQ(Row(time_row + 2), "Query only: the clock was not set.") << name;
    EXPECT_EQ(console_.At(time_row + 2, 1).fg, 11) << name;
    EXPECT_EQ(transport_.Count("Close"), 1) << name;
    // The offset is the line's second less the clock's reading at the mark,
    // which the clock's one reading of it gives within its millisecond steps.
    const int64_t off = Report().offset_ns - (LineSecondNs(1) - source_.now_ns());
    // What is left after the subtraction is the time the clock has moved since the mark: if it
    // read C at the mark and C + 7 ms now, `off` is 7 ms. It must be positive, and small enough to
    // show that the mark's own reading was used.
    EXPECT_GT(off, 0) << name;
    EXPECT_LT(off, 100'000'000) << name;
  }
}

TEST_F(RunTest, TheHandOffIsCheckedBeforeThePortAndEachMarkGoesOutAsItComes) {
  for (const Deliverable* d : kBoth) {
    const std::string name(d->program);
    RecordingHandoff daemon;
    handoffs_ = {&daemon};
    options_.samples = 3;
    // The hand-off, like the query, skips the clock's check; only the daemon is asked.
    source_.RefuseCheckWith(err::kPermissionDenied);  // no right to set the clock needed

    // Nothing takes the samples: no call.
    console_ = Console();
    transport_ = FakeTransport();
    daemon.check_refusal = err::kDeviceUnavailable;
    EXPECT_EQ(Run(*d, {}), 68) << name;
    // The list need not be empty: the trap calls Close even when the link was never opened. So the
    // test looks for an Open and not for the absence of calls.
    for (const std::string& call : transport_.calls()) {
      EXPECT_FALSE(call.starts_with("Open")) << name << ": the port was opened";
    }
    EXPECT_EQ(Row(23), "Error 68 has occurred! Program operation terminated.") << name;
    EXPECT_EQ(Report().cause, "the test's daemon takes no samples") << name;

    // Three marks, three samples, each the line's own second at its mark.
    console_ = Console();
    transport_ = FakeTransport();
    daemon.check_refusal = 0;
    AnswerInit();
    transport_.ReplyTo("ATDT" + std::string(DefaultNumber()) + "\r", kServiceReply, Lines(2));
    const int sets = source_.sets() + source_.steps();
    EXPECT_EQ(Run(*d, {}), 0) << name << ": " << ReportLine(name, Report(), 0);
    EXPECT_EQ(source_.sets() + source_.steps(), sets) << name << ": the clock was set";
    ASSERT_EQ(daemon.samples.size(), 3u) << name;
    for (int i = 0; i < 3; ++i) {
      const MarkSample& s = daemon.samples[i];
      // The offset is the line's second minus the clock's reading at the mark, so the two add up
      // to that second exactly, whatever the clock read. A sample paired with another line's mark
      // would miss it.
      EXPECT_EQ(s.system_ns + s.offset_ns, LineSecondNs(1 + i)) << name << " mark " << i;
      EXPECT_GT(s.bracket_ns, 0) << name << " mark " << i;
    }
    EXPECT_LT(daemon.samples[0].system_ns, daemon.samples[1].system_ns) << name;
    EXPECT_EQ(Report().handed_to, "the test's daemon") << name;
    EXPECT_EQ(Report().marks_kept, 3) << name;
    // mark_chosen counts from 1 and the samples from 0. The offset reported at the end is worked
    // out anew from the stored lines, and must equal the one already delivered for that mark.
    EXPECT_EQ(Report().offset_ns, daemon.samples[Report().mark_chosen - 1].offset_ns) << name;
    EXPECT_TRUE(AnyRowHas("The clock was not set: the marks went to the NTP daemon.")) << name;

    // The daemon gone in the middle of the call: the run says so.
    console_ = Console();
    transport_ = FakeTransport();
    // Deliver compares fail_at with the number of samples held, so the three of the last run must
    // go first, or the second delivery would be counted as the fifth.
    daemon.samples.clear();
    daemon.fail_at = 2;
    AnswerInit();
    transport_.ReplyTo("ATDT" + std::string(DefaultNumber()) + "\r", kServiceReply, Lines(2));
    EXPECT_EQ(Run(*d, {}), 68) << name;
    // The refusal of the second sample ends the run at once: the third line of the script is not
    // delivered.
    EXPECT_EQ(daemon.samples.size(), 2u) << name;
    EXPECT_EQ(transport_.Count("Close"), 1) << name;
    daemon.fail_at = 0;
  }
}

// Several marks: the call takes that many time lines; one that does not
// count is dropped and the call goes on; the clock is stepped to the chosen
// mark's instant.
TEST_F(RunTest, SeveralMarksDropALineThatDoesNotCountAndStepTheClockToOne) {
  for (const Deliverable* d : kBoth) {
    const std::string name(d->program);
    console_ = Console();
    transport_ = FakeTransport();
    options_.samples = 4;
    AnswerInit();
    // The second line's mark is not followed by its line end.
    transport_.ReplyTo("ATDT" + std::string(DefaultNumber()) + "\r", kServiceReply,
                       Lines(2, "61396 356 172602 UTC\r\n* noise\r\n"));
    const int steps = source_.steps();
    const int sets = source_.sets();
    EXPECT_EQ(Run(*d, {}), 0) << name;
    EXPECT_EQ(Report().marks_kept, 3) << name;
    EXPECT_EQ(Report().marks_dropped, 1) << name;
    EXPECT_TRUE(Report().clock_set) << name;
    EXPECT_TRUE(Report().exact) << name << ": several marks step the clock to one's instant";
    EXPECT_EQ(source_.steps(), steps + 1) << name;
    // The time source counts a step as a set as well, so one step raises both counts by one. A
    // further set by the ordinary route would make this two.
    EXPECT_EQ(source_.sets(), sets + 1) << name << ": the one change of the clock, its step";
    // The time the clock was stepped to is the chosen line's second and the
    // moments since its mark (the test's waits move its clock by whole
    // sleeps, up to IdleWait::kMostSleepNs each).
    const int chosen_second = Report().mark_chosen == 1 ? 1 : Report().mark_chosen + 1;
    EXPECT_GE(Report().set_utc_ns, LineSecondNs(chosen_second)) << name;
    // Half a second is less than the distance between two lines, so a step made with the second of
    // a later line fails here.
    EXPECT_LT(Report().set_utc_ns, LineSecondNs(chosen_second) + 500'000'000) << name;
    EXPECT_TRUE(AnyRowHas("61396 356 172604 UTC")) << name << ": the fourth line taken";
    EXPECT_FALSE(AnyRowHas("61396 356 172605 UTC")) << name << ": a fifth line taken";
  }
}

}  // namespace
}  // namespace telclock
