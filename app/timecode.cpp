#include "app/timecode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "app/calendar.h"
#include "app/clock.h"
#include "app/console.h"
#include "app/deliverable.h"
#include "app/errors.h"
#include "app/local_clock.h"
#include "app/report.h"
#include "app/settings.h"
#include "app/transport.h"

namespace telclock {

namespace {

// The year that day number 1 belongs to, and the MJD of the day before it.
constexpr int16_t kBaseYear = 1993;
constexpr double kMjdBase = 48987;
// January to December, two digits each, for a common year.
constexpr std::string_view kMonthLengths = "312831303130313130313031";

bool IsSkipped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DaysInYear(int year) { return IsLeapYear(year) ? 366 : 365; }

// Month i (1-12) of the month table, with 29 February in a leap year.
int MonthLength(int i, int year) {
  const int length = (kMonthLengths[2 * i - 2] - '0') * 10 + (kMonthLengths[2 * i - 1] - '0');
  return i == 2 && IsLeapYear(year) ? length + 1 : length;
}

// The nearest integer, a half going to the even neighbour, when it fits a
// signed 16-bit integer; nothing for a value that does not (NaN and the
// infinities included).
std::optional<int16_t> RoundToInt16(double value) {
  if (!(value > -32769.0 && value < 32768.0)) return std::nullopt;
  double whole = std::floor(value);
  const double fraction = value - whole;  // exact in this range
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  if (whole < std::numeric_limits<int16_t>::min() || whole > std::numeric_limits<int16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int16_t>(whole);
}

// Working arithmetic in signed 16 bits: a result that does not fit is the
// overflow error, never a wrapped value. False when the step is abandoned.
bool Whole(double value, int16_t& out) {
  const std::optional<int16_t> rounded = RoundToInt16(value);
  if (!rounded) {
    RaiseError(err::kOverflow);
    return false;
  }
  out = *rounded;
  return true;
}
bool Add(int16_t a, int32_t b, int16_t& out) {
  const int32_t sum = a + b;
  if (sum < std::numeric_limits<int16_t>::min() || sum > std::numeric_limits<int16_t>::max()) {
    RaiseError(err::kOverflow);
    return false;
  }
  out = static_cast<int16_t>(sum);
  return true;
}

// PadDigits for a value whose decimal text fits n characters; a wider value
// keeps its whole text. Cutting it to its last n characters would turn a day
// of -15 into "15" or an hour of 100 into "00", a real date or time that the
// clock would accept; whole, the clock refuses it as the out-of-range value
// it is.
std::string FieldText(int32_t value, int n) {
  std::string digits = std::to_string(value);
  return static_cast<int>(digits.size()) <= n ? PadDigits(static_cast<int16_t>(value), n) : digits;
}

// The signed hours of a difference text: its value from the second
// character on, added for a leading "+" and taken away otherwise. Nothing
// when the value does not fit 16 bits.
std::optional<int32_t> DifferenceHours(std::string_view diff) {
  const std::optional<int16_t> hours =
      RoundToInt16(TextToNumber(diff.size() > 1 ? diff.substr(1) : std::string_view{}));
  if (!hours) return std::nullopt;
  return diff.starts_with('+') ? int32_t{*hours} : -int32_t{*hours};
}

// The success notice and the heading of the old and new values: "Old"
// over columns 10-12, "New" over 22-24.
void WriteDownloadedHeading(Console& console) {
  console.SetColor(color::kLightCyan);
  console.WriteLine();
  console.WriteLine("Downloaded time and date successfully.");
  console.SetColor(color::kYellow);
  console.WriteLine();
  console.SetColor(color::kLightGreen);
  console.WriteLine("         Old         New");
}

// A row of the old and new values: the label in yellow, the values in white
// with `gap` between them.
void WriteOldBesideNew(Console& console, std::string_view label, std::string_view old_value,
                       std::string_view gap, std::string_view new_value) {
  console.SetColor(color::kYellow);
  console.Write(label);
  console.SetColor(color::kWhite);
  console.Write(old_value);
  console.Write(gap);
  console.WriteLine(new_value);
}

constexpr int64_t kNsPerHour = int64_t{3600} * 1'000'000'000;
constexpr int64_t kNsPerDay = 24 * kNsPerHour;

// Sets the time and date texts in one step of the clock: the second they
// name (by the clock's own rules, local time at `difference_hours` from UTC)
// as a number, and the step that makes the clock read it at the moment
// whose reading is `reference_utc_ns`, plus `ahead_ns`. The refusals are
// SetTimeAndDate's: a refused time text is error 5 with the clock
// unchanged; a refused date text sets the time alone, on the local day of
// that moment, and then is error 5.
void StepTo(Clock& clock, std::string_view time_text, std::string_view date_text,
            int difference_hours, int64_t reference_utc_ns, int64_t ahead_ns) {
  const std::optional<int64_t> in_day = TimeOfDayNs(time_text);
  if (!in_day) {
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  const int64_t difference_ns = difference_hours * kNsPerHour;
  const std::optional<int64_t> day = DayOfDateText(date_text);
  const int64_t local_day = day ? *day : FloorDiv(reference_utc_ns + difference_ns, kNsPerDay);
  const int64_t utc_second_ns = local_day * kNsPerDay + *in_day - difference_ns;
  if (!clock.StepBy(utc_second_ns + ahead_ns - reference_utc_ns)) return;
  if (!day) RaiseError(err::kIllegalFunctionCall);
}

}  // namespace

int ClockDifferenceHours(std::string_view diff) {
  const std::optional<int32_t> hours = DifferenceHours(diff);
  // Beyond a day the time code's hour, moved across midnight once, is still
  // UTC plus the difference where the clock takes it (the date moved with
  // it); from 48 hours on the moved hour is never one the clock takes.
  return hours && *hours >= -47 && *hours <= 47 ? *hours : 0;
}

double TextToNumber(std::string_view text) {
  std::size_t pos = 0;
  // The next character that is not skipped, or 0 at the end of the text.
  auto peek = [&]() -> char {
    while (pos < text.size() && IsSkipped(text[pos])) ++pos;
    return pos < text.size() ? text[pos] : '\0';
  };
  // The digits of the mantissa, without the point, and the power of ten that
  // the point gives them; handed to strtod as "digits e power", a form that
  // every locale reads alike.
  std::string number;
  long long power = 0;
  char c = peek();
  if (c == '+' || c == '-') {
    if (c == '-') number += '-';
    ++pos;
    c = peek();
  }
  bool digits = false;
  for (; IsDigit(c); ++pos, c = peek()) {
    number += c;
    digits = true;
  }
  if (c == '.') {
    ++pos;
    for (c = peek(); IsDigit(c); ++pos, c = peek()) {
      number += c;
      digits = true;
      --power;
    }
  }
  if (!digits) return 0.0;
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
    ++pos;
    c = peek();
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      ++pos;
      c = peek();
    }
    // Beyond this bound no mantissa of this text can bring the value back
    // into range, so the exponent is held there instead of overflowing.
    const long long bound = static_cast<long long>(text.size()) + 1000;
    long long exponent = 0;
    for (; IsDigit(c); ++pos, c = peek()) exponent = std::min(bound, exponent * 10 + (c - '0'));
    power += negative ? -exponent : exponent;
  }
  number += 'e';
  number += std::to_string(power);
  // Out of range gives the infinities (HUGE_VAL) and 0 on underflow.
  return std::strtod(number.c_str(), nullptr);
}

int16_t TextToInteger(std::string_view text) {
  const std::optional<int16_t> rounded = RoundToInt16(TextToNumber(text));
  if (!rounded) {
    RaiseError(err::kOverflow);
    return 0;  // only when the error trap lets the run go on
  }
  return *rounded;
}

std::string PadDigits(int16_t value, int n) {
  if (n <= 0) return {};
  const std::string padded = std::string(n, '0') + std::to_string(value);
  return padded.substr(padded.size() - n);
}

namespace {

// The local time and date texts that the time line gives at the difference
// `diff`, as the setting sets them. False when a number of them overflowed
// (error 6 raised).
bool TextsOfTimeLine(std::string_view time_line, std::string_view diff, std::string& time_text,
                     std::string& date_text) {
  // The MJD in columns 1-5, the UTC time HHMMSS from column 11; a short
  // line gives shorter, overlapping or empty pieces.
  const std::string_view mjd_text = time_line.substr(0, 5);
  const std::string_view utc_text =
      time_line.size() > 10 ? time_line.substr(10, 6) : std::string_view{};
  const std::string_view hour_text = utc_text.substr(0, 2);
  const std::string_view minute_text =
      utc_text.size() > 2 ? utc_text.substr(2, 2) : std::string_view{};
  const std::string_view second_text =
      utc_text.size() > 2 ? utc_text.substr(utc_text.size() - 2) : utc_text;

  // The day number, the hour and the difference. Every number is checked
  // to fit 16 bits before the clock is set (else error 6, overflow). A
  // day number below that range is a date before 1993 like any day number
  // below 1, which the clock refuses: it is held at the lowest 16-bit value,
  // so that a line without a day number ends with its refused time or date.
  // The day is kept in 32 bits so that the day before that one exists too.
  int16_t year = kBaseYear;
  int32_t day = std::numeric_limits<int16_t>::min();
  int16_t hour = 0;
  const double day_number = TextToNumber(mjd_text) - kMjdBase;
  if (!(day_number < std::numeric_limits<int16_t>::min() - 0.5)) {
    int16_t whole = 0;
    if (!Whole(day_number, whole)) return false;
    day = whole;
  }
  if (!Whole(TextToNumber(hour_text), hour)) return false;
  const std::optional<int32_t> difference = DifferenceHours(diff);
  if (!difference) {
    RaiseError(err::kOverflow);
    return false;
  }
  if (!Add(hour, *difference, hour)) return false;

  // The difference may carry the hour over midnight: the day moves with it.
  // Each test once: an hour still outside 0-23 stays so, and the clock
  // refuses it.
  if (hour < 0) {
    hour = static_cast<int16_t>(hour + 24);
    --day;
  }
  if (hour > 23) {
    hour = static_cast<int16_t>(hour - 24);
    if (day == std::numeric_limits<int16_t>::max()) {
      RaiseError(err::kOverflow);
      return false;
    }
    ++day;
  }

  // The time text HH:MM:SS.
  time_text = FieldText(hour, 2);
  time_text += ':';
  time_text += minute_text;
  time_text += ':';
  time_text += second_text;

  // The day number counts from 1 January 1993: the year it falls in, taken
  // a year at a time. A day number below 1 stays in 1993, and the clock
  // refuses the day of month it gives.
  while (day > DaysInYear(year)) {
    day -= DaysInYear(year);
    ++year;
  }

  // The month and the day of the month: the month lengths taken off the
  // day of the year until what remains fits in the month reached.
  int32_t remaining = day;
  int16_t month = 12;
  for (int i = 1; i <= 12; ++i) {
    const int length = MonthLength(i, year);
    if (length >= remaining) {
      month = static_cast<int16_t>(i);
      break;
    }
    remaining -= length;
  }

  // The date text MM-DD-YYYY.
  date_text = FieldText(month, 2) + "-" + FieldText(remaining, 2) + "-" + FieldText(year, 4);
  return true;
}

}  // namespace


int ReadTimeCodeSecond(std::string_view time_line, const Settings& settings,
                       TimeCodeSecond& second) {
  // The setting's own steps, with their refusals noted instead of raised.
  int16_t refused = 0;
  struct TrapGuard {
    ErrorHandler previous;
    ~TrapGuard() { InstallErrorTrap(std::move(previous)); }
  } guard{InstallErrorTrap([&refused](int16_t code) {
    if (refused == 0) refused = code;
  })};
  if (!TextsOfTimeLine(time_line, settings.diff, second.time_text, second.date_text)) {
    return refused != 0 ? refused : err::kOverflow;
  }
  const std::optional<int64_t> in_day = TimeOfDayNs(second.time_text);
  const std::optional<int64_t> day = DayOfDateText(second.date_text);
  if (!in_day || !day) return err::kIllegalFunctionCall;
  second.utc_ns = *day * kNsPerDay + *in_day - ClockDifferenceHours(settings.diff) * kNsPerHour;
  return 0;
}

void ShowClockNotSet(int64_t offset_ns, std::string_view notice, const Settings& settings,
                     const Deliverable& deliverable, Clock& clock, Console& console,
                     Transport& transport) {
  if (deliverable.closes_before_clock) transport.Close();
  // Old and new from one reading, so that they differ by the offset alone.
  const int64_t local_ns =
      clock.ReadWithMonotonic().utc_ns + ClockDifferenceHours(settings.diff) * kNsPerHour;
  const int64_t service_ns = local_ns + offset_ns;
  WriteDownloadedHeading(console);
  WriteOldBesideNew(console, "Time  ", LocalTimeText(local_ns), "    ", LocalTimeText(service_ns));
  WriteOldBesideNew(console, "Date  ", LocalDateText(local_ns), "  ", LocalDateText(service_ns));
  console.SetColor(color::kLightCyan);
  console.Write(notice);
}

bool SetClockFromTimeLine(std::string_view time_line, const Settings& settings,
                          const Deliverable& deliverable, Clock& clock, Console& console,
                          Transport& transport, const ExactSetting* exact, const Mark* line_mark) {
  // telclock hangs up before the clock is touched.
  if (deliverable.closes_before_clock) transport.Close();

  // The clock as it read before anything changed, for the summary.
  const std::string old_date = clock.DateText();
  const std::string old_time = clock.TimeText();

  std::string time_text;
  std::string date_text;
  if (!TextsOfTimeLine(time_line, settings.diff, time_text, date_text)) return true;

  // The time and the date in one step: the clock never holds the new time
  // with the old date, a day off, should the run be killed in between.
  // Nothing between the two can fail, so the refusals are those of setting
  // them one after the other: a refused time text leaves the clock
  // unchanged, a refused date text the time set. One reading of the clock,
  // and one step from it: what passes between the two does not count. The
  // design's setting reads the second at this reading, and only when it
  // comes soon enough after the mark's line end; the exact mode reads it at
  // the mark's instant, plus the delay.
  const int difference_hours = ClockDifferenceHours(settings.diff);
  const ClockReading now = clock.ReadWithMonotonic();
  if (exact != nullptr) {
    Report().exact = true;
    Report().delay_ns = exact->delay_ns;
    StepTo(clock, time_text, date_text, difference_hours, ClockAtMarkNs(exact->mark),
           exact->delay_ns);
  } else {
    if (line_mark != nullptr) {
      const std::string refusal = SettingRefusal(*line_mark, now.monotonic_ns);
      if (!refusal.empty()) {
        ReportCause(refusal);
        return false;
      }
    }
    StepTo(clock, time_text, date_text, difference_hours, now.utc_ns, 0);
  }

  // Old beside new, the new values read from the clock as they are
  // written, values from columns 7 and 19.
  WriteDownloadedHeading(console);
  WriteOldBesideNew(console, "Time  ", old_time, "    ", clock.TimeText());
  WriteOldBesideNew(console, "Date  ", old_date, "  ", clock.DateText());
  return true;
}

}  // namespace telclock
