/*
 * Pins the exact text of the one line that reports how a run ended, and of the helpers that word
 * its clock step, its UTC time and its signed seconds. The wording tests need no shared state:
 * they pass in plain numbers or a RunReport filled in by hand, together with an exit status, and
 * compare the result with a literal. The last two tests go through the single report that Report()
 * returns and the Report... functions change, so they call ResetReport() first and again wherever
 * a new run is to begin.
 */
#include "app/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

namespace telclock {
namespace {

// All times here are whole nanoseconds in int64_t, so the expected roundings are exact and no
// floating point enters the sums.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;
constexpr int64_t kHour = 3'600 * kSecond;

// The sign becomes a word: a positive step means the clock was slow, a negative one that it was
// fast. Rounding to the millisecond goes half away from zero, so 500'000 ns gives 0.001 and
// -8'500'000 ns gives 0.009, while anything under half a millisecond counts as right. Rounding
// comes before the choice of layout: 59.9996 s becomes 60.000 s and so is written 0:01:00.000, not
// as 60.000 s. The smallest int64_t has no positive counterpart, so its magnitude cannot be had by
// plain negation.
TEST(StepWordsTest, MillisecondsWithTheSign) {
  static const struct {
    int64_t step_ns;
    const char* words;
  } cases[] = {
      {0, "right to the millisecond"},
      {499'999, "right to the millisecond"},
      {-499'999, "right to the millisecond"},
      {500'000, "0.001 s slow"},
      {-8'500'000, "0.009 s fast"},
      {-8'400'000, "0.008 s fast"},
      {12 * kSecond + 345 * kMs, "12.345 s slow"},
      {59 * kSecond + 999 * kMs + 600'000, "0:01:00.000 slow"},
      {3 * kHour + 17 * 60 * kSecond + 42 * kSecond + 8 * kMs, "3:17:42.008 slow"},
      {-(10 * kHour + 5 * kSecond), "10:00:05.000 fast"},
      {-(24 * kHour + 1'500 * kMs), "1 day 0:00:01.500 fast"},
      {2 * 24 * kHour + 23 * kHour, "2 days 23:00:00.000 slow"},
  };
  for (const auto& c : cases) EXPECT_EQ(StepWords(c.step_ns), c.words) << c.step_ns;
  // The ends of the range give words, not a crash.
  EXPECT_TRUE(StepWords(std::numeric_limits<int64_t>::min()).ends_with(" fast"));
  EXPECT_TRUE(StepWords(std::numeric_limits<int64_t>::max()).ends_with(" slow"));
}

// 2026-12-26 03:15:42 UTC, in ns since 1970.
constexpr int64_t kBoxingDay = 1'798'254'942 * kSecond;

// The reports are built as chains of copies, each changing a few fields of an earlier one, so
// editing a base such as `set` or `busy` changes the expected text of those copied from it. The
// status is passed beside the report: the expected lines show its number only where the report has
// no outcome text, as in "ended with status 1".
TEST(ReportLineTest, EveryForm) {
  RunReport set;
  set.clock_set = true;
  // This is 10800 + 1020 + 41.992 s, so the line must show it both as 3:17:41.992 and as
  // +11861.992 s.
  set.step_ns = 3 * kHour + 17 * 60 * kSecond + 41 * kSecond + 992 * kMs;
  set.set_utc_ns = kBoxingDay;
  set.device = "/dev/ttyACM0";
  set.time_line = "61400 360 031542 UTC *\r";

  RunReport exact = set;  // the exact mode: sub-seconds set, the step to the microsecond
  exact.exact = true;
  // Printed as "delay 2.5 ms"; the copy below with a delay of 0 expects the whole clause to be
  // gone, not "delay 0.0 ms".
  exact.delay_ns = 2'500'000;
  // The expected time cuts this to .008123, while the step is rounded: -8'712'400 ns is 0.009 s in
  // words and -0.008712 s in figures.
  exact.set_utc_ns = kBoxingDay + 8'123'456;
  exact.step_ns = -(8 * kMs + 712'400);

  RunReport exact_no_delay = exact;
  exact_no_delay.delay_ns = 0;

  RunReport acts = exact_no_delay;  // a service's words before the time line
  acts.service = "ACTS, mark #, advance 31.0 ms, DUT1 +0.1 s, echo calibration took";
  // The quoted time line loses its carriage return, its mark and the blank before the mark; for
  // this form the mark is already told in the service's words.
  acts.time_line = "61408 27-01-03 09:16:56 00 0 +.1 031.0 UTC(NIST) #\r";

  RunReport acts_refused = acts;
  // The copy still holds the exact flag, the step and the set time, yet none of them may show up
  // in the line once clock_set is false.
  acts_refused.clock_set = false;
  acts_refused.outcome = "error 5";
  acts_refused.cause = "the date 27-01-04 disagrees with its MJD 61408";
  acts_refused.service = "ACTS, mark *, advance 45.0 ms, DUT1 +0.1 s";

  RunReport busy;
  busy.outcome = "no connection";
  busy.cause = "BUSY";
  busy.device = "/dev/ttyACM0";

  RunReport missing;
  missing.outcome = "error 68";
  missing.device = "/dev/ttyS1";
  // The reason already starts with the device's path, so the expected line does not repeat the
  // device in brackets at its end.
  missing.cause = DeviceReason("/dev/ttyS1", ENOENT);

  RunReport refused;  // error 5 quotes the time line it refused
  refused.outcome = "error 5";
  refused.cause = "the clock refused the time or the date of the time line";
  refused.device = "/dev/ttyACM0";
  refused.time_line = "61400 360 256199 UTC *\r";

  RunReport half_set = busy;  // the time was set, then the date refused
  half_set.outcome = "error 5";
  half_set.cause = "the clock refused the date";
  // A failure with clock_set true has to tell both facts, the cause first and the changed clock
  // after it, so that a reader does not take the clock for untouched.
  half_set.clock_set = true;
  half_set.step_ns = -2 * kSecond;
  half_set.set_utc_ns = kBoxingDay;

  RunReport noisy = set;
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and the 6 would become part of it. Control bytes and bytes above 7Eh are expected as \x and
  // two capital hex digits, which keeps an escape sequence such as ESC [2J from acting on a
  // terminal.
  noisy.time_line = "\r61396 3\xFF" "6 172601 UTC\x1B[2J *\r";

  // Noise before the time code, a quote and a backslash in it: the quote is
  // the columns the conversion read, from the first, and a script can split
  // the line again.
  RunReport quoting = set;
  // Here the backslash is doubled and the quote gets a backslash, so the closing quote of the
  // field can be told from one inside it.
  quoting.time_line = "x~\\\xFB\"\r61400 360 031542 UTC *\r";

  RunReport noted = busy;
  // A note goes after the closing bracket, behind a semicolon, and leaves the outcome and cause as
  // they were.
  noted.note = "no raised priority";

  RunReport vanished;
  vanished.outcome = "no connection";
  vanished.cause = "no CONNECT within 45 s";
  vanished.device = "/dev/ttyACM0";
  // The hang-up is told ahead of the cause, joined by ", then"; with the cause cleared in the next
  // copy, the joining word must go too.
  vanished.device_vanished = true;

  RunReport vanished_silent = vanished;
  vanished_silent.cause.clear();

  RunReport wrapped;
  wrapped.outcome = "no response from modem";
  wrapped.cause = "no OK from the modem within 5 s";
  wrapped.device = "/dev/ttyACM0";
  // A value other than 0 adds the explanation to the cause, and 5.0f is written as a plain "5".
  wrapped.midnight_wrap_seconds = 5.0f;

  RunReport query;  // measured and left alone
  query.queried = true;
  query.device = "/dev/ttyACM0";
  query.time_line = "61400 360 031542 UTC *\r";
  // A query fills offset_ns, not step_ns, and the line speaks in the present tense ("it is ...
  // slow"), since the clock still has that error.
  query.offset_ns = 3 * kHour + 17 * 60 * kSecond + 41 * kSecond + 992 * kMs;

  RunReport exact_query = query;
  exact_query.exact = true;
  exact_query.offset_ns = -(8 * kMs + 712'400);
  exact_query.marks_kept = 9;
  exact_query.marks_dropped = 1;
  // 412'345 ns is shown as 0.412 ms. The count of dropped marks appears here because it is not 0;
  // the reports below that leave it unset expect no such words.
  exact_query.marks_spread_ns = 412'345;
  exact_query.mark_chosen = 5;

  RunReport handed;  // the marks went to a daemon
  handed.handed_to = "chronyd's socket /run/chrony.telclock.sock";
  handed.exact = true;
  handed.device = "/dev/ttyACM0";
  handed.time_line = "61400 360 031542 UTC *\r";
  // Under half a millisecond, so the words say "right to the millisecond" while the offset beside
  // them still shows +0.000123 s.
  handed.offset_ns = 123'456;
  handed.marks_kept = 10;
  handed.marks_spread_ns = 1'500'000;
  handed.mark_chosen = 2;

  RunReport one_handed = handed;
  // With a single mark the noun is singular and the closing summary is left out, although the
  // copied spread is still 1'500'000.
  one_handed.marks_kept = 1;
  one_handed.mark_chosen = 1;

  RunReport set_of_many = exact_no_delay;
  set_of_many.marks_kept = 3;
  set_of_many.marks_spread_ns = 250'000;
  set_of_many.mark_chosen = 3;

  RunReport nothing;

  static const struct {
    // A pointer lets one report stand in several rows with different statuses: `set` ends with 0
    // and with 143, `query` with 0 and with 12.
    const RunReport* report;
    int status;
    const char* line;
  } cases[] = {
      {&set, 0,
       "telclock: clock set to 2026-12-26 03:15:42 UTC, it was 3:17:41.992 slow, step "
       "+11861.992 s (time line \"61400 360 031542 UTC\", /dev/ttyACM0)"},
      {&exact, 0,
       "telclock: clock set to 2026-12-26 03:15:42.008123 UTC, it was 0.009 s fast, step "
       "-0.008712 s (exact mode, delay 2.5 ms, time line \"61400 360 031542 UTC\", /dev/ttyACM0)"},
      {&exact_no_delay, 0,
       "telclock: clock set to 2026-12-26 03:15:42.008123 UTC, it was 0.009 s fast, step "
       "-0.008712 s (exact mode, time line \"61400 360 031542 UTC\", /dev/ttyACM0)"},
      {&acts, 0,
       "telclock: clock set to 2026-12-26 03:15:42.008123 UTC, it was 0.009 s fast, step "
       "-0.008712 s (exact mode, ACTS, mark #, advance 31.0 ms, DUT1 +0.1 s, echo calibration "
       "took, time line \"61408 27-01-03 09:16:56 00 0 +.1 031.0 UTC(NIST)\", /dev/ttyACM0)"},
      {&acts_refused, 5,
       "telclock: error 5: the date 27-01-04 disagrees with its MJD 61408 (ACTS, mark *, advance "
       "45.0 ms, DUT1 +0.1 s, time line \"61408 27-01-03 09:16:56 00 0 +.1 031.0 UTC(NIST)\", "
       "/dev/ttyACM0)"},
      {&busy, 11, "telclock: no connection: BUSY (/dev/ttyACM0)"},
      {&missing, 68, "telclock: error 68: /dev/ttyS1: No such file or directory"},
      {&refused, 5,
       "telclock: error 5: the clock refused the time or the date of the time line (time line "
       "\"61400 360 256199 UTC\", /dev/ttyACM0)"},
      {&half_set, 5,
       "telclock: error 5: the clock refused the date; the clock was set to 2026-12-26 03:15:42 "
       "UTC, it was 2.000 s fast, step -2.000 s (/dev/ttyACM0)"},
      {&noisy, 0,
       "telclock: clock set to 2026-12-26 03:15:42 UTC, it was 3:17:41.992 slow, step "
       "+11861.992 s (time line \"\\x0D61396 3\\xFF6 172601 UTC\\x1B[2J\", /dev/ttyACM0)"},
      {&quoting, 0,
       "telclock: clock set to 2026-12-26 03:15:42 UTC, it was 3:17:41.992 slow, step "
       "+11861.992 s (time line \"x~\\\\\\xFB\\\"\\x0D61400 360 031542 UTC\", /dev/ttyACM0)"},
      {&noted, 11, "telclock: no connection: BUSY (/dev/ttyACM0); no raised priority"},
      {&vanished, 11,
       "telclock: no connection: the device vanished (it hung up), then no CONNECT within 45 s "
       "(/dev/ttyACM0)"},
      {&vanished_silent, 11, "telclock: no connection: the device vanished (it hung up) (/dev/ttyACM0)"},
      {&wrapped, 10,
       "telclock: no response from modem: no OK from the modem within 5 s, cut short by the "
       "midnight wrap: the wait began less than 5 s before local midnight (/dev/ttyACM0)"},
      // A set clock with a stop after it is reported as the stop.
      {&set, 143,
       "telclock: ended with status 143; the clock was set to 2026-12-26 03:15:42 UTC, it was "
       "3:17:41.992 slow, step +11861.992 s (time line \"61400 360 031542 UTC\", /dev/ttyACM0)"},
      {&query, 0,
       "telclock: clock not set (query): it is 3:17:41.992 slow of the service, offset "
       "+11861.992 s (time line \"61400 360 031542 UTC\", /dev/ttyACM0)"},
      {&exact_query, 0,
       "telclock: clock not set (query): it is 0.009 s fast of the service, offset -0.008712 s "
       "(exact mode, time line \"61400 360 031542 UTC\", /dev/ttyACM0); 9 marks, 1 dropped, "
       "spread 0.412 ms, the 5th chosen (tightest bracket)"},
      {&handed, 0,
       "telclock: clock not set, 10 marks handed to chronyd's socket /run/chrony.telclock.sock: "
       "it is right to the millisecond, offset +0.000123 s (exact mode, time line \"61400 360 "
       "031542 UTC\", /dev/ttyACM0); 10 marks, spread 1.500 ms, the 2nd chosen (tightest bracket)"},
      {&one_handed, 0,
       "telclock: clock not set, 1 mark handed to chronyd's socket /run/chrony.telclock.sock: "
       "it is right to the millisecond, offset +0.000123 s (exact mode, time line \"61400 360 "
       "031542 UTC\", /dev/ttyACM0)"},
      {&set_of_many, 0,
       "telclock: clock set to 2026-12-26 03:15:42.008123 UTC, it was 0.009 s fast, step "
       "-0.008712 s (exact mode, time line \"61400 360 031542 UTC\", /dev/ttyACM0); 3 marks, "
       "spread 0.250 ms, the 3rd chosen (tightest bracket)"},
      // A query that failed is reported as the failure.
      {&query, 12, "telclock: ended with status 12 (time line \"61400 360 031542 UTC\", /dev/ttyACM0)"},
      {&nothing, 1, "telclock: ended with status 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportLine("telclock", *c.report, c.status), c.line) << c.line;
  }
}

// `micro` picks six decimals instead of three, and the value is rounded, not cut: 11861.9915 s
// becomes +11861.992. A value that rounds to zero takes a plus whatever its sign was. Unlike the
// words, this form never splits into hours or days, so two days are -172800.000.
TEST(ReportLineTest, StepAsSignedSeconds) {
  static const struct {
    int64_t step_ns;
    bool micro;
    const char* seconds;
  } cases[] = {
      {0, false, "+0.000"},
      {-499'999, false, "+0.000"},  // rounds to zero: no sign of its own
      {-500'000, false, "-0.001"},
      {11'861 * kSecond + 992 * kMs, false, "+11861.992"},
      {11'861 * kSecond + 991'500'000, false, "+11861.992"},
      {-(8 * kMs + 712'400), false, "-0.009"},
      {-(8 * kMs + 712'400), true, "-0.008712"},
      {125'000, true, "+0.000125"},
      {499, true, "+0.000000"},
      {-(2 * 24 * kHour), false, "-172800.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StepSeconds(c.step_ns, c.micro), c.seconds) << c.step_ns << (c.micro ? " us" : "");
  }
  // The ends of the range give a number, not a crash.
  EXPECT_TRUE(StepSeconds(std::numeric_limits<int64_t>::min(), true).starts_with("-9223372036.85477"));
  // The largest value is 9223372036.854775807 s; checking only the whole seconds leaves the
  // rounding of the fraction open.
  EXPECT_TRUE(StepSeconds(std::numeric_limits<int64_t>::max(), false).starts_with("+9223372036."));
}

// Times are cut downwards, never rounded up, so a second is not named before it has begun. Before
// 1970 that means towards the earlier time: -1 ns is 23:59:59.999999 of the day before, not
// 00:00:00. The last row is a leap day in a century year that is divisible by 400.
TEST(ReportLineTest, UtcTimes) {
  static const struct {
    int64_t utc_ns;
    bool iso;
    bool micro;
    const char* text;
  } cases[] = {
      {kBoxingDay, true, false, "2026-12-26T03:15:42Z"},
      {kBoxingDay, false, false, "2026-12-26 03:15:42"},
      {kBoxingDay + 999'999'999, false, false, "2026-12-26 03:15:42"},  // truncated
      {kBoxingDay + 8'123'999, false, true, "2026-12-26 03:15:42.008123"},
      {0, true, false, "1970-01-01T00:00:00Z"},
      {-1, false, true, "1969-12-31 23:59:59.999999"},
      {951'782'400 * kSecond, false, false, "2000-02-29 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcText(c.utc_ns, c.iso, c.micro), c.text) << c.utc_ns;
}

// The text has to be two plain decimal numbers with one colon and nothing else. Leading zeros are
// accepted, but a sign, a trailing blank, a third field or hex is not, even though 0x801 equals
// 2049. A number too large for 64 bits must fail to match and not wrap round to a smaller one.
TEST(ReportLineTest, JournalStreamNamesOneFile) {
  static const struct {
    const char* journal_stream;
    bool names;
  } cases[] = {
      {"2049:123456", true},   {"2049:123457", false}, {"2050:123456", false},
      {"", false},             {"2049", false},        {"2049:", false},
      {":123456", false},      {"2049:123456 ", false}, {"2049:123456:1", false},
      {"+2049:123456", false}, {"0x801:123456", false},
      {"00002049:0123456", true},
      {"18446744073709551617000:123456", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesStream(c.journal_stream, 2049, 123456), c.names) << c.journal_stream;
  }
}

TEST(RunReportTest, CausesReplaceEachOtherAndKeepTheirErrno) {
  ResetReport();
  ReportDevice("/dev/ttyUSB0");
  ReportDeviceRefusal("/dev/ttyUSB0", EACCES);
  EXPECT_EQ(Report().cause, "/dev/ttyUSB0: Permission denied");
  EXPECT_EQ(Report().cause_errno, EACCES);
  ReportCause("held by another program");
  EXPECT_EQ(Report().cause, "held by another program");
  // The new cause came without an error number, so the EACCES of the replaced cause must not stay
  // behind and be taken for its own.
  EXPECT_EQ(Report().cause_errno, 0);
  ResetReport();
  EXPECT_EQ(Report().device, "");
  EXPECT_EQ(Report().cause, "");
}

TEST(RunReportTest, NotesAddUpAndAHangUpCountsOnlyWhileTheRunWaits) {
  ResetReport();
  ReportNote("--device ignored");
  ReportNote("no raised priority");
  EXPECT_EQ(Report().note, "--device ignored; no raised priority");

  // No outcome and no time line are recorded yet, so this hang-up counts; the two cases below each
  // set one of them first.
  ReportDeviceVanished();
  EXPECT_TRUE(Report().device_vanished);
  // After the outcome (a modem that hangs up after its BUSY) or once the time
  // line is in, a hang-up is no cause of the run's end.
  ResetReport();
  ReportOutcome("no connection");
  ReportDeviceVanished();
  EXPECT_FALSE(Report().device_vanished);
  ResetReport();
  Report().time_line = "61400 360 031542 UTC *\r";
  ReportDeviceVanished();
  EXPECT_FALSE(Report().device_vanished);
  // Leaves the shared report empty for whatever test runs next in this process.
  ResetReport();
}

}  // namespace
}  // namespace telclock
