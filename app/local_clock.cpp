#include "app/local_clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <string>

#include "app/errors.h"

namespace telclock {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerHundredth = 10'000'000;
constexpr int64_t kNsPerDay = 86'400 * kNsPerSecond;
// Every change of a UTC offset in the zones of current use falls on a UTC
// quarter hour (offsets and their changes are whole quarter hours, made at
// whole local hours), so an offset read anywhere in a quarter hour holds for
// all of it.
constexpr int64_t kNsPerQuarterHour = 900 * kNsPerSecond;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// a + b for b >= 0, held at the largest count. A source may read that count
// (the virtual clock holds its sum there), and a cached span that would end
// beyond it ends there instead of wrapping round.
int64_t HeldSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

std::tm LocalTm(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
  return tm;
}

// The instant of a local calendar time in whole seconds, or false when the
// C library cannot represent it.
bool LocalSeconds(std::tm tm, int64_t& seconds) {
  tm.tm_isdst = -1;  // let the zone decide whether summer time applies then
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return false;
  seconds = static_cast<int64_t>(t);
  return true;
}

void AppendDigits(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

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

LocalClock::LocalClock(TimeSource& source) : source_(source) {
  // localtime_r need not look at TZ again by itself; read it now.
  tzset();
}

float LocalClock::SecondsSinceMidnight() {
  const int64_t now = source_.NowNs();
  if (now < valid_from_ns_ || now >= valid_until_ns_) {
    const int64_t seconds = FloorDiv(now, kNsPerSecond);
    const std::tm tm = LocalTm(seconds);
    // A leap second (tm_sec 60, in zones that count them) reads as :59.
    const int64_t wall = (int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + std::min(tm.tm_sec, 59)) *
                             kNsPerSecond +
                         (now - seconds * kNsPerSecond);
    day_base_ns_ = now - wall;
    const int64_t quarter = FloorDiv(now, kNsPerQuarterHour) * kNsPerQuarterHour;
    valid_from_ns_ = std::max(quarter, day_base_ns_);
    valid_until_ns_ =
        std::min(HeldSum(quarter, kNsPerQuarterHour), HeldSum(day_base_ns_, kNsPerDay));
    if (tm.tm_sec > 59) valid_until_ns_ = (seconds + 1) * kNsPerSecond;
  }
  // Hundredths truncated: ((h*60+m)*60+s)*100+c, a whole number below 2^24,
  // so the float division is the float nearest the exact quotient.
  const auto hundredths = static_cast<int32_t>((now - day_base_ns_) / kNsPerHundredth);
  return static_cast<float>(hundredths) / 100.0f;
}

std::string LocalClock::DateText() {
  const std::tm tm = LocalTm(FloorDiv(source_.NowNs(), kNsPerSecond));
  std::string text;
  AppendDigits(text, tm.tm_mon + 1, 2);
  text += '-';
  AppendDigits(text, tm.tm_mday, 2);
  text += '-';
  AppendDigits(text, tm.tm_year + 1900, 4);
  return text;
}

// Rounded to the nearest second: from .50 on the text shows the next second,
// as the zone reads it then. The last second of a day is the exception: from
// 23:59:59.50 to midnight the text stays 23:59:59, so that it never reads
// 24:00:00 and never runs ahead of DateText into the next day.
std::string LocalClock::TimeText() {
  const int64_t now = source_.NowNs();
  const int64_t seconds = FloorDiv(now, kNsPerSecond);
  std::tm tm = LocalTm(seconds);
  if ((now - seconds * kNsPerSecond) / kNsPerHundredth >= 50) {
    const std::tm next = LocalTm(seconds + 1);
    if (next.tm_year == tm.tm_year && next.tm_yday == tm.tm_yday) tm = next;
  }
  std::string text;
  AppendDigits(text, tm.tm_hour, 2);
  text += ':';
  AppendDigits(text, tm.tm_min, 2);
  text += ':';
  AppendDigits(text, std::min(tm.tm_sec, 59), 2);
  return text;
}

// Hour, ":" or ".", minute, and optionally ":" or "." and second; each field
// one or two digits. The minute ends the text or is followed by a separator
// and the second ("12:3x:56" is refused, not read as 12:03); what follows the
// second is ignored.
void LocalClock::SetTime(std::string_view text) {
  FieldReader reader(text);
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool good = reader.Short(hour) && reader.Separator(":.") && reader.Short(minute);
  if (good && !reader.AtEnd()) good = reader.Separator(":.") && reader.Short(second);
  if (!good || hour > 23 || minute > 59 || second > 59) {
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  std::tm tm = LocalTm(FloorDiv(source_.NowNs(), kNsPerSecond));
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t seconds = 0;
  int64_t ns = 0;
  if (!LocalSeconds(tm, seconds) || __builtin_mul_overflow(seconds, kNsPerSecond, &ns)) {
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  SetTo(ns);
}

// Month, "-" or "/", day, "-" or "/", year; month and day one or two digits,
// the year two (1900 and the value) or four; what follows the year is
// ignored. Only real calendar dates of 1980 to 2099.
void LocalClock::SetDate(std::string_view text) {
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
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  const int64_t now = source_.NowNs();
  const int64_t now_seconds = FloorDiv(now, kNsPerSecond);
  std::tm tm = LocalTm(now_seconds);
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  int64_t seconds = 0;
  int64_t ns = 0;
  if (!LocalSeconds(tm, seconds) || __builtin_mul_overflow(seconds, kNsPerSecond, &ns)) {
    RaiseError(err::kIllegalFunctionCall);
    return;
  }
  SetTo(ns + (now - now_seconds * kNsPerSecond));  // the time of day goes on as it was
}

void LocalClock::SetTo(int64_t ns) {
  const int refused = source_.Set(ns);
  if (refused != 0) RaiseError(static_cast<int16_t>(refused));
}

}  // namespace telclock
