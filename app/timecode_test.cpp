#include "app/timecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/local_clock.h"
#include "app/report.h"
#include "app/settings.h"
#include "app/transport.h"
#include "testing/fake_idle_wait.h"
#include "testing/manual_time_source.h"
#include "testing/recording_error_trap.h"

namespace telclock {
namespace {

using testing::ManualTimeSource;
using testing::UtcNs;

// An error trap that records the code and ends the run, as the program's does.
class TrapTest : public ::testing::Test {
 protected:
  testing::RecordingErrorTrap trap_{testing::RecordingErrorTrap::Then::kEndRun};
};

TEST(TextToNumberTest, ReadsTheLeadingNumber) {
  const double kInf = std::numeric_limits<double>::infinity();
  static const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"123", 123},         {" \t1 2\r\n3 ", 123}, {"-4", -4},          {"+4", 4},
      {"- 4", -4},          {"1.5", 1.5},          {".5", 0.5},         {"5.", 5},
      {"0.1", 0.1},         {"-.25", -0.25},       {"1E3", 1000},       {"1e3", 1000},
      {"1D3", 1000},        {"1d-2", 0.01},        {"2.5E+1", 25},      {"2 . 5 e - 1", 0.25},
      {"1E", 1},            {"1E+", 1},            {"12E3.5", 12000},   {"12ab", 12},
      {"3-4", 3},           {"1.2.3", 1.2},        {"1,5", 1},          {"", 0},
      {"abc", 0},           {"-", 0},              {".", 0},            {"--5", 0},
      {"+-3", 0},           {"E5", 0},             {"*\r", 0},          {"1E999", kInf},
      {"-1E999", -kInf},    {"1E-999", 0},         {"1E99999999999999999999999", kInf},
      {"0.000000000000000000000000000001E30", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToNumber(c.text), c.expected) << "text: \"" << c.text << '"';
  }
}

using TextToIntegerTest = TrapTest;

TEST_F(TextToIntegerTest, RoundsHalvesToEvenAndRefusesWhatDoesNotFit) {
  static const struct {
    const char* text;
    std::optional<int16_t> expected;  // nothing: error 6
  } cases[] = {
      {"0.5", 0},          {"1.5", 2},          {"2.5", 2},
      {"3.5", 4},          {"-0.5", 0},         {"-1.5", -2},
      {"-2.5", -2},        {"2.4999", 2},       {"2.5001", 3},
      {"-2.5001", -3},     {"07", 7},           {"", 0},
      {"32767", 32767},    {"32767.4", 32767},  {"32766.5", 32766},
      {"-32768", -32768},  {"-32768.5", -32768}, {"3.2767E4", 32767},
      {"32767.5", {}},     {"32768", {}},       {"-32768.6", {}},
      {"-32769", {}},      {"99999", {}},       {"9E99", {}},
      {"1E999", {}},       {"-1E999", {}},
  };
  for (const auto& c : cases) {
    trap_.Clear();
    std::optional<int16_t> got;
    try {
      got = TextToInteger(c.text);
    } catch (const RunEnded&) {
    }
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << "text: \"" << c.text << '"';
      EXPECT_FALSE(trap_.last()) << "text: \"" << c.text << '"';
    } else {
      EXPECT_FALSE(got) << "text: \"" << c.text << '"';
      EXPECT_EQ(trap_.last(), err::kOverflow) << "text: \"" << c.text << '"';
    }
  }
}

// The difference of the clock is the setting's own: the same hours from the
// same text, and 0 for what the setting refuses or for 48 hours and more,
// which never give an hour the clock takes.
TEST(ClockDifferenceHoursTest, TakesTheSettingsHoursWithinTwoDays) {
  static const struct {
    const char* diff;
    int hours;
  } cases[] = {
      {"+0", 0},    {"+1", 1},     {"-5", -5},   {"-12", -12}, {"+12", 12},  {"+24", 24},
      {"-24", -24}, {"+25", 25},   {"-25", -25}, {"+47", 47},  {"-47", -47}, {"+48", 0},
      {"-48", 0},   {"+99", 0},   {"+", 0},     {"-", 0},
      {"+AB", 0},   {"-1A", -1},   {"+.5", 0},   {"+1.5", 2},  {"-2.5", -2}, {"+9E", 9},
      {"+1E9", 0},  {"+-3", -3},   {"-+3", -3},  {"x5", -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClockDifferenceHours(c.diff), c.hours) << c.diff;
  }
}

TEST(PadDigitsTest, KeepsTheLastDigits) {
  static const struct {
    int16_t value;
    int n;
    const char* expected;
  } cases[] = {
      {7, 2, "07"}, {123, 2, "23"}, {-5, 2, "-5"}, {1994, 4, "1994"},
      {0, 2, "00"}, {-15, 2, "15"}, {5, 0, ""},    {12, 4, "0012"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadDigits(c.value, c.n), c.expected) << c.value << ", " << c.n;
  }
}

class RecordingTransport : public Transport {
 public:
  explicit RecordingTransport(const ManualTimeSource& source) : source_(source) {}
  void Open(std::string_view) override {}
  void DiscardInput() override {}
  void SendChar(char) override {}
  int32_t CharsWaiting() override { return 0; }
  std::string ReadChar() override { return {}; }
  void Close() override {
    ++closes;
    sets_at_close = source_.sets();
  }

  int closes = 0;
  int sets_at_close = -1;

 private:
  const ManualTimeSource& source_;
};

// SetClockFromTimeLine with a LocalClock over a clock of the test's own, at
// the difference the run would give it.
class SetClockTest : public TrapTest {
 protected:
  // Runs the setting; true when it ended through the error trap.
  bool Run(std::string_view line, std::string diff, Clock& clock,
           const Deliverable& deliverable = kTelclock, const ExactSetting* exact = nullptr) {
    Settings settings{"1", "15555550100", std::move(diff)};
    trap_.Clear();
    ResetReport();  // every setting is a run of its own, its step included
    try {
      SetClockFromTimeLine(line, settings, deliverable, clock, console_, transport_, exact);
    } catch (const RunEnded&) {
      return true;
    }
    return false;
  }
  bool Wrote(std::string_view text) const {
    for (int row = 1; row <= kScreenRows; ++row) {
      if (console_.RowText(row).find(text) != std::string::npos) return true;
    }
    return false;
  }

  ManualTimeSource source_{UtcNs(2000, 6, 15, 10, 20, 30)};
  Console console_;
  RecordingTransport transport_{source_};
};

// The time and the date in one step of the clock (one set of its source),
// with the design's refusals: a refused time changes nothing, a refused date
// leaves the time set.
TEST_F(SetClockTest, SetsTimeAndDateInOneStepFromTheTimeLine) {
  static const struct {
    const char* line;
    const char* diff;
    const char* time;  // what the clock shows afterwards
    const char* date;
    int16_t error;      // 0: success
    bool time_changed;  // with an error: whether the time was set
  } cases[] = {
      {"49383 032 123456 UTC*\r", "-4", "08:34:56", "01-31-1994", 0, true},
      {"49383 032 023456 UTC*\r", "-4", "22:34:56", "01-30-1994", 0, true},
      {"49352 365 230000 UTC*\r", "+4", "03:00:00", "01-01-1994", 0, true},
      {"49353 001 020000 UTC*\r", "-4", "22:00:00", "12-31-1993", 0, true},
      {"48988 001 000000 UTC*\r", "-4", "20:00:00", "06-15-2000", 5, true},
      {"49717 365 200000 UTC*\r", "+3", "23:00:00", "12-31-1994", 0, true},
      {"*\r", "+0", "10:20:30", "06-15-2000", 5, false},
      {"49383 032 123456 UTC*\r", "+0", "12:34:56", "01-31-1994", 0, true},
      // After 1994 the calendar goes on, leap years included.
      {"49717 365 230000 UTC*\r", "+1", "00:00:00", "01-01-1995", 0, true},
      {"61396 356 172600 UTC*\r", "+0", "17:26:00", "12-22-2026", 0, true},
      {"61396 356 172600 UTC*\r", "-5", "12:26:00", "12-22-2026", 0, true},
      {"60675 366 230000 UTC*\r", "+2", "01:00:00", "01-01-2025", 0, true},
      {"60676 001 020000 UTC*\r", "-4", "22:00:00", "12-31-2024", 0, true},
      {"61830 060 120000 UTC*\r", "+0", "12:00:00", "02-29-2028", 0, true},
      {"61829 059 230000 UTC*\r", "+1", "00:00:00", "02-29-2028", 0, true},
      {"61830 060 230000 UTC*\r", "+1", "00:00:00", "03-01-2028", 0, true},
      {"81754 000 120000 UTC*\r", "+0", "12:00:00", "09-17-2082", 0, true},
      // Numbers that do not fit 16 bits: error 6 before the clock is touched.
      {"81755 000 120000 UTC*\r", "+0", "10:20:30", "06-15-2000", 6, false},
      {"81754 000 230000 UTC*\r", "+1", "10:20:30", "06-15-2000", 6, false},
      {"9E99  032 120000 UTC*\r", "+0", "10:20:30", "06-15-2000", 6, false},
      // Texts the clock refuses.
      {"49383 032 126056 UTC*\r", "+0", "10:20:30", "06-15-2000", 5, false},
      {"49383 032 123460 UTC*\r", "+0", "10:20:30", "06-15-2000", 5, false},
      {"49383 032 123x56 UTC*\r", "+0", "10:20:30", "06-15-2000", 5, false},
      {"49383 032 12x456 UTC*\r", "+0", "10:20:30", "06-15-2000", 5, false},
      {"49383 032 990000 UTC*\r", "+0", "10:20:30", "06-15-2000", 5, false},
      {"49383 032 12\r", "+0", "10:20:30", "06-15-2000", 5, false},
      // Out-of-range values too wide for their field are refused whole, not
      // cut to a real day (-15 to "15") or hour (100 to "00").
      {"48972 000 120000 UTC*\r", "+0", "12:00:00", "06-15-2000", 5, true},
      // Day numbers below 16 bits are dates before 1993 as well.
      {"00000 000 120000 UTC*\r", "+0", "12:00:00", "06-15-2000", 5, true},
      {"-9E99 000 000000 UTC*\r", "-1", "23:00:00", "06-15-2000", 5, true},
      {"49383 032 990000 UTC*\r", "+25", "10:20:30", "06-15-2000", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "line " << c.line << " diff " << c.diff);
    // The local clock reads 06-15-2000 10:20:30 before the setting.
    const int hours = ClockDifferenceHours(c.diff);
    source_ = ManualTimeSource(UtcNs(2000, 6, 15, 10 - hours, 20, 30));
    console_ = Console();
    LocalClock clock(source_, hours);
    const bool ended = Run(c.line, c.diff, clock);
    EXPECT_EQ(clock.TimeText(), c.time);
    EXPECT_EQ(clock.DateText(), c.date);
    if (c.error == 0) {
      EXPECT_FALSE(ended);
      EXPECT_EQ(source_.sets(), 1);
      EXPECT_TRUE(Wrote("Downloaded time and date successfully."));
    } else {
      EXPECT_TRUE(ended);
      EXPECT_EQ(trap_.last(), c.error);
      EXPECT_EQ(source_.sets(), c.time_changed ? 1 : 0);
      EXPECT_FALSE(Wrote("Downloaded"));
    }
  }
}

// Every day number that fits 16 bits gives its Gregorian date.
TEST_F(SetClockTest, EveryMjdGivesItsCalendarDate) {
  LocalClock clock(source_);
  for (int mjd = 48988; mjd <= 81754; ++mjd) {
    const std::time_t noon = static_cast<std::time_t>(mjd - 40587) * 86400 + 43200;
    std::tm tm{};
    gmtime_r(&noon, &tm);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%02d-%02d-%04d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900);
    const std::string line = std::to_string(mjd) + " 000 120000 UTC*\r";
    ASSERT_FALSE(Run(line, "+0", clock)) << "MJD " << mjd << " error " << trap_.last().value_or(0);
    ASSERT_EQ(clock.DateText(), expected) << "MJD " << mjd;
  }
}

// The exact mode: the clock reads the time code's second, plus the delay,
// at the mark's instant, however long ago that was, in one step of its
// source; the refusals are the same, and the report says how it was set.
TEST_F(SetClockTest, TheExactModeSetsTheSecondAtTheMarksInstant) {
  static const struct {
    const char* line;
    const char* diff;
    int64_t since_mark_ns;  // from the mark to the setting
    int64_t delay_ns;
    int16_t error;
    int64_t expected;  // what the clock reads at the setting, UTC; 0: unchanged
  } cases[] = {
      {"61396 356 172601 UTC*\r", "+0", 8'700'000, 0, 0, UtcNs(2026, 12, 22, 17, 26, 1) + 8'700'000},
      {"61396 356 172601 UTC*\r", "-5", 8'700'000, 2'500'000, 0,
       UtcNs(2026, 12, 22, 17, 26, 1) + 11'200'000},
      // Into the next day, the date with it.
      {"61396 356 235959 UTC*\r", "+0", 995'000'000, 10'000'000, 0,
       UtcNs(2026, 12, 23, 0, 0, 0) + 5'000'000},
      // A refused date still leaves the time set (20:00 local at -4, on the
      // local day of the mark), at the mark's instant too.
      {"48988 001 000000 UTC*\r", "-4", 20'000'000, 0, 5, UtcNs(2000, 6, 16, 0, 0, 0) + 20'000'000},
      // A refused time sets nothing.
      {"49383 032 126056 UTC*\r", "+0", 8'700'000, 0, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "line " << c.line << " diff " << c.diff);
    const int hours = ClockDifferenceHours(c.diff);
    source_ = ManualTimeSource(UtcNs(2000, 6, 15, 10 - hours, 20, 30));
    LocalClock clock(source_, hours);
    // The mark: its `*` taken with the clock read beside it, its instant a
    // little before that reading.
    source_.Advance(123'456'789);
    ExactSetting exact{};
    exact.delay_ns = c.delay_ns;
    exact.mark.reading = clock.ReadWithMonotonic();
    exact.mark.instant_ns = exact.mark.reading.monotonic_ns - 300'000;
    source_.Advance(c.since_mark_ns - 300'000);
    const int64_t before = source_.now_ns();
    const bool ended = Run(c.line, c.diff, clock, kTelclock, &exact);
    EXPECT_EQ(ended, c.error != 0);
    if (c.error != 0) {
      EXPECT_EQ(trap_.last(), c.error);
    }
    EXPECT_EQ(source_.steps(), c.expected == 0 ? 0 : 1);
    EXPECT_EQ(source_.now_ns(), c.expected == 0 ? before : c.expected);
    EXPECT_TRUE(Report().exact);
    EXPECT_EQ(Report().delay_ns, c.delay_ns);
  }
}

// The design's setting reads the second as it is made, so it goes by the
// mark only when it comes soon after the mark's line end: a run held
// between them (a held echo, a slow hang-up, a stop) leaves the clock alone.
TEST_F(SetClockTest, TheDesignsSettingComesSoonAfterItsLineEndOrNotAtAll) {
  static const struct {
    int64_t since_line_end_ns;
    bool set;
  } cases[] = {{20'000'000, true}, {kMostMarkLatenessNs, true}, {2'012'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.since_line_end_ns << " ns after the line end");
    source_ = ManualTimeSource(UtcNs(2000, 6, 15, 10, 20, 30));
    LocalClock clock(source_);
    source_.Advance(5'000'000'000);
    Mark mark{};
    mark.line_end.taken_ns = clock.MonotonicNs() - c.since_line_end_ns;
    const int64_t before = source_.now_ns();
    Settings settings{"1", "15555550100", "+0"};
    trap_.Clear();
    ResetReport();
    const bool went = SetClockFromTimeLine("61396 356 172601 UTC*\r", settings, kTelclock, clock,
                                           console_, transport_, nullptr, &mark);
    EXPECT_EQ(went, c.set);
    EXPECT_FALSE(trap_.last().has_value());
    EXPECT_EQ(source_.sets(), c.set ? 1 : 0);
    EXPECT_EQ(source_.now_ns(), c.set ? UtcNs(2026, 12, 22, 17, 26, 1) : before);
    EXPECT_EQ(Wrote("Downloaded"), c.set);
    EXPECT_EQ(Report().cause.empty(), c.set) << Report().cause;
    EXPECT_EQ(transport_.closes, 1) << "telclock hangs up first";
    transport_.closes = 0;
    console_ = Console();
  }
}

TEST_F(SetClockTest, OnlyTelclockHangsUpAndBeforeTheClockIsSet) {
  LocalClock clock(source_);
  ASSERT_FALSE(Run("61396 356 172600 UTC*\r", "+0", clock, kTelclock));
  EXPECT_EQ(transport_.closes, 1);
  EXPECT_EQ(transport_.sets_at_close, 0);
  ASSERT_FALSE(Run("61396 356 172600 UTC*\r", "+0", clock, kTelclkfd));
  EXPECT_EQ(transport_.closes, 1);
}

// Logs the calls that reach the clock, and lets time pass after it is set,
// so that the summary must read the clock rather than repeat the texts.
class LoggingClock : public Clock {
 public:
  LoggingClock(LocalClock& clock, ManualTimeSource& source) : clock_(clock), source_(source) {}
  int64_t MonotonicNs() override { return clock_.MonotonicNs(); }
  ClockReading ReadWithMonotonic() override { return clock_.ReadWithMonotonic(); }
  bool StepBy(int64_t offset_ns) override {
    log.push_back("StepBy " + std::to_string(offset_ns));
    const bool stepped = clock_.StepBy(offset_ns);
    source_.Advance(3'000'000'000);
    return stepped;
  }
  void UseDifference(int hours) override { clock_.UseDifference(hours); }
  void CheckSettable() override { clock_.CheckSettable(); }
  float SecondsSinceMidnight() override { return clock_.SecondsSinceMidnight(); }
  std::string DateText() override {
    log.push_back("DateText");
    return clock_.DateText();
  }
  std::string TimeText() override {
    log.push_back("TimeText");
    return clock_.TimeText();
  }
  void SetTime(std::string_view text) override {
    log.push_back("SetTime " + std::string(text));
    clock_.SetTime(text);
  }
  void SetDate(std::string_view text) override {
    log.push_back("SetDate " + std::string(text));
    clock_.SetDate(text);
  }
  void SetTimeAndDate(std::string_view time_text, std::string_view date_text) override {
    log.push_back("SetTimeAndDate " + std::string(time_text) + " " + std::string(date_text));
    clock_.SetTimeAndDate(time_text, date_text);
    source_.Advance(3'000'000'000);
  }

  std::vector<std::string> log;

 private:
  LocalClock& clock_;
  ManualTimeSource& source_;
};

TEST_F(SetClockTest, SummaryShowsOldBesideNewInItsColoursAndColumns) {
  LocalClock local(source_);
  LoggingClock clock(local, source_);
  console_.SetScrollWindow(11, 25);
  console_.SetColor(15);
  console_.Write("61396 356 172600 UTC*\r");
  ASSERT_FALSE(Run("49383 032 083456 UTC*\r", "+0", clock));

  const int64_t step = UtcNs(1994, 1, 31, 8, 34, 56) - UtcNs(2000, 6, 15, 10, 20, 30);
  EXPECT_EQ(clock.log, (std::vector<std::string>{"DateText", "TimeText",
                                                  "StepBy " + std::to_string(step),
                                                  "TimeText", "DateText"}));
  static const struct {
    int row;
    const char* text;
  } rows[] = {
      {12, ""},
      {13, "Downloaded time and date successfully."},
      {14, ""},
      {15, "         Old         New"},
      {16, "Time  10:20:30    08:34:59"},
      {17, "Date  06-15-2000  01-31-1994"},
      {18, ""},
  };
  for (const auto& r : rows) {
    std::string expected = r.text;
    expected.resize(kScreenColumns, ' ');
    EXPECT_EQ(console_.RowText(r.row), expected) << "row " << r.row;
  }
  // Colour of each run of text: row, first and last column, foreground.
  static const struct {
    int row, first, last, fg;
  } colours[] = {
      {13, 1, 38, 11}, {15, 10, 12, 10}, {15, 22, 24, 10}, {16, 1, 4, 14},
      {16, 7, 14, 15}, {16, 19, 26, 15}, {17, 1, 4, 14},   {17, 7, 16, 15},
      {17, 19, 28, 15},
  };
  for (const auto& c : colours) {
    for (int column = c.first; column <= c.last; ++column) {
      EXPECT_EQ(console_.At(c.row, column).fg, c.fg) << "row " << c.row << " column " << column;
      EXPECT_FALSE(console_.At(c.row, column).blink) << "row " << c.row << " column " << column;
    }
  }
  EXPECT_EQ(console_.Row(), 18);
  EXPECT_EQ(console_.Column(), 1);
}

// The second a time line names, read without the clock, is the one the
// setting sets, and the setting's refusals are its refusals.
TEST_F(SetClockTest, TheTimeCodesSecondIsTheOneTheSettingSets) {
  static const struct {
    const char* line;
    const char* diff;
  } kCases[] = {
      {"49383 032 123456 UTC *\r", "-4"},
      {"49383 032 023456 UTC *\r", "-4"},
      {"49352 365 230000 UTC *\r", "+4"},
      {"61396 356 172601 UTC *\r", "+0"},
      {"61396 356 172601 UTC *\r", "+25"},
      {"48988 001 000000 UTC *\r", "-4"},   // the date refused: error 5
      {"61396 356 176001 UTC *\r", "+0"},   // minute 60: error 5
      {"*\r", "+0"},                         // error 5
      {"99999999 356 172601 UTC *\r", "+0"},  // overflow: error 6
  };
  for (const auto& c : kCases) {
    const Settings settings{"1", "15555550100", c.diff};
    TimeCodeSecond second;
    trap_.Clear();
    const int code = ReadTimeCodeSecond(c.line, settings, second);
    EXPECT_TRUE(trap_.codes().empty()) << c.line << ": nothing is raised";
    LocalClock clock(source_, ClockDifferenceHours(c.diff));
    const int sets = source_.sets();
    const bool ended = Run(c.line, c.diff, clock);
    if (code == 0) {
      EXPECT_FALSE(ended) << c.line << " " << c.diff;
      EXPECT_EQ(source_.sets(), sets + 1) << c.line << " " << c.diff;
      EXPECT_EQ(second.utc_ns, source_.now_ns()) << c.line << " " << c.diff;
    } else {
      EXPECT_TRUE(ended) << c.line << " " << c.diff;
      ASSERT_FALSE(trap_.codes().empty()) << c.line;
      EXPECT_EQ(code, trap_.codes().front()) << c.line << " " << c.diff;
    }
  }
}

}  // namespace
}  // namespace telclock
