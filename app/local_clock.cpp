#include "app/local_clock.h"

#include <limits>
#include <optional>
#include <string>

#include "app/calendar.h"
#include "app/errors.h"
#include "app/report.h"

namespace telclock {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerHundredth = 10'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNsPerDay = kSecondsPerDay * kNsPerSecond;
constexpr int64_t kNsPerHour = 3'600 * kNsPerSecond;

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// The proleptic Gregorian calendar on day numbers counted from 1 January 1970.
CivilDate DateOfDay(int64_t days) {
  days += 719'468;  // from 1 March of year 0
  const int64_t era = FloorDiv(days, 146'097);
  const int64_t day_of_era = days - era * 146'097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t DayOfDate(int64_t year, int month, int day) {
  if (month <= 2) --year;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

void AppendDigits(std::string& out, int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads a time or date text field by field: runs of decimal digits with one
// separator character between them.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  // The run of digits at the reading position; returns how many digits it
  // has (0 when the field does not start with a digit). Runs too long for any
  // field count as too long without overflowing `value`.
  int Digits(int& value) {
    int count = 0;
    value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) value = value * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    return count;
  }
  // A field of one or two digits.
  bool Short(int& value) {
    const int count = Digits(value);
    return count >= 1 && count <= 2;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Takes one of the `allowed` characters at the reading position.
  bool Separator(std::string_view allowed) {
    if (pos_ >= text_.size() || allowed.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Hour, ":" or ".", minute, and optionally ":" or "." and second; each field
// one or two digits. The minute ends the text or is followed by a separator
// and the second ("12:3x:56" is refused, not read as 12:03); what follows the
// second is ignored. The time within the day, or nothing for a refused text.
std::optional<int64_t> TimeOfDayNs(std::string_view text) {
  FieldReader reader(text);
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool good = reader.Short(hour) && reader.Separator(":.") && reader.Short(minute);
  if (good && !reader.AtEnd()) good = reader.Separator(":.") && reader.Short(second);
  if (!good || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return (int64_t{hour} * 3600 + minute * 60 + second) * kNsPerSecond;
}

// Month, "-" or "/", day, "-" or "/", year; month and day one or two digits,
// the year two (1900 and the value) or four; what follows the year is
// ignored. Only real calendar dates of 1980 to 2099. The day number from
// 1 January 1970, or nothing for a refused text.
std::optional<int64_t> DayOfDateText(std::string_view text) {
  FieldReader reader(text);
  int month = 0;
  int day = 0;
  int year = 0;
  bool good = reader.Short(month) && reader.Separator("-/") && reader.Short(day) &&
              reader.Separator("-/");
  if (good) {
    const int digits = reader.Digits(year);
    if (digits == 2) {
      year += 1900;
    } else if (digits != 4) {
      good = false;
    }
  }
  if (!good || year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  return DayOfDate(year, month, day);
}

LocalClock::LocalClock(TimeSource& source, int difference_hours) : source_(source) {
  UseDifference(difference_hours);
}

int64_t LocalClock::MonotonicNs() { return source_.MonotonicNs(); }

ClockReading LocalClock::ReadWithMonotonic() { return source_.ReadWithMonotonic(); }

bool LocalClock::StepBy(int64_t offset_ns) {
  const int64_t before = source_.NowNs();
  int64_t after = 0;
  if (__builtin_add_overflow(before, offset_ns, &after)) {
    RaiseError(err::kIllegalFunctionCall);
    return false;
  }
  const int refused = source_.Step(offset_ns);
  if (refused != 0) {
    RaiseError(static_cast<int16_t>(refused));
    return false;
  }
  Report().step_ns = SaturatedSum(Report().step_ns, offset_ns);
  Report().set_utc_ns = after;
  Report().clock_set = true;
  return true;
}

void LocalClock::UseDifference(int hours) { difference_ns_ = int64_t{hours} * kNsPerHour; }

void LocalClock::CheckSettable() {
  const int refused = source_.CheckSettable();
  if (refused != 0) RaiseError(static_cast<int16_t>(refused));
}

int64_t LocalClock::LocalNowNs() { return SaturatedSum(source_.NowNs(), difference_ns_); }

// Hundredths truncated: ((h*60+m)*60+s)*100+c, a whole number below 2^24, so
// the float division is the float nearest the exact quotient.
float LocalClock::SecondsSinceMidnight() {
  const auto hundredths =
      static_cast<int32_t>(FloorMod(LocalNowNs(), kNsPerDay) / kNsPerHundredth);
  return static_cast<float>(hundredths) / 100.0f;
}

std::string LocalClock::DateText() { return LocalDateText(LocalNowNs()); }

std::string LocalClock::TimeText() { return LocalTimeText(LocalNowNs()); }

std::string LocalDateText(int64_t local_ns) {
  const CivilDate date = DateOfDay(FloorDiv(local_ns, kNsPerDay));
  std::string text;
  AppendDigits(text, date.month, 2);
  text += '-';
  AppendDigits(text, date.day, 2);
  text += '-';
  AppendDigits(text, date.year, 4);
  return text;
}

// Rounded to the nearest second: from .50 on the text shows the next second.
// The last second of a day is the exception: from 23:59:59.50 to midnight the
// text stays 23:59:59, so that it never reads 24:00:00 and never runs ahead
// of DateText into the next day.
std::string LocalTimeText(int64_t local_ns) {
  const int64_t in_day = FloorMod(local_ns, kNsPerDay);
  int64_t second = in_day / kNsPerSecond;
  if ((in_day % kNsPerSecond) / kNsPerHundredth >= 50 && second < kSecondsPerDay - 1) ++second;
  std::string text;
  AppendDigits(text, second / 3600, 2);
  text += ':';
  AppendDigits(text, second / 60 % 60, 2);
  text += ':';
  AppendDigits(text, second % 60, 2);
  return text;
}

void LocalClock::SetTime(std::string_view text) {
  const std::optional<int64_t> in_day = TimeOfDayNs(text);
  if (!in_day) {
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  SetTimeOfDay(*in_day);
}

void LocalClock::SetDate(std::string_view text) {
  const std::optional<int64_t> day = DayOfDateText(text);
  if (!day) {
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  // The time of day goes on as it was.
  const int64_t in_day = FloorMod(LocalNowNs(), kNsPerDay);
  SetLocal(*day * kNsPerDay + in_day);
}

void LocalClock::SetTimeAndDate(std::string_view time_text, std::string_view date_text) {
  const std::optional<int64_t> in_day = TimeOfDayNs(time_text);
  if (!in_day) {
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  const std::optional<int64_t> day = DayOfDateText(date_text);
  if (!day) {
    // As the time set first and the date refused after it.
    if (SetTimeOfDay(*in_day)) RaiseError(err::kIllegalFunctionCall);
    return;
  }
  SetLocal(*day * kNsPerDay + *in_day);
}

// The local day goes on; the hundredths become 0.
bool LocalClock::SetTimeOfDay(int64_t in_day_ns) {
  const int64_t midnight = FloorDiv(LocalNowNs(), kNsPerDay) * kNsPerDay;
  int64_t local = 0;
  if (__builtin_add_overflow(midnight, in_day_ns, &local)) {
    RaiseError(err::kIllegalFunctionCall);
    return false;
  }
  return SetLocal(local);
}

bool LocalClock::SetLocal(int64_t local_ns) {
  int64_t utc = 0;
  if (__builtin_sub_overflow(local_ns, difference_ns_, &utc)) {
    RaiseError(err::kIllegalFunctionCall);
    return false;
  }
  const int64_t before = source_.NowNs();
  const int refused = source_.Set(utc);
  if (refused != 0) {
    RaiseError(static_cast<int16_t>(refused));
    return false;
  }
  // The time and the date may be set one after the other: their steps add
  // up. A clock read near the ends of its range may be more than the range
  // away from the time set: the step is held at the range's end.
  int64_t step = 0;
  if (__builtin_sub_overflow(utc, before, &step)) {
    step = utc > before ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  Report().step_ns = SaturatedSum(Report().step_ns, step);
  Report().set_utc_ns = utc;
  Report().clock_set = true;
  return true;
}

}  // namespace telclock
