/*
 * Converts between epoch seconds, civil dates, Modified Julian Dates and text, in integer
 * arithmetic only. The common currency is a count of days from 1 January 1970: FloorDiv splits an
 * instant into that count and a second of the day, so instants before 1970 land on the right day.
 * CivilFromEpochSeconds and DaysFromCivil undo each other and must be changed as a pair. The
 * formatters start from the former, and ParseStartTime ends with the latter and a range check.
 * Nothing is shared between calls.
 */
#include "tools/modemsim/calendar.h"

#include <cstdio>

namespace modemsim {

// C++ division truncates towards zero, so a quotient with a remainder and operands of unlike sign
// is one too high: -1 / 86400 gives 0, and the correction makes it -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

namespace {

// Reads exactly `width` decimal digits at `pos`.
bool ReadDigits(std::string_view text, size_t pos, size_t width, int* value) {
  // Checked before any indexing; *value is written only when the whole field is digits.
  if (pos + width > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

constexpr int64_t kLargestFiveDigitMjd = 99'999;

}  // namespace

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kLengths[month - 1];
}

// The era-based conversion: years counted from March so that the leap day is
// the last day of the counted year.
int64_t DaysFromCivil(int year, int month, int day) {
  int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;                                  // 0..399
  int64_t mp = (month + 9) % 12;                                // March = 0
  // (153 * mp + 2) / 5 is the number of days before month mp in a year that starts in March: 0 for
  // March, 31 for April, 306 for January.
  int64_t doy = (153 * mp + 2) / 5 + day - 1;                   // 0..365
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // 0..146096
  // 719468 is the count from 1 March of year 0 to the epoch. For 1970-01-01, era 4 and doe 135080
  // give 584388 + 135080 - 719468 = 0.
  return era * 146'097 + doe - 719'468;
}

CivilTime CivilFromEpochSeconds(int64_t epoch_seconds) {
  int64_t days = FloorDiv(epoch_seconds, kSecondsPerDay);
  int64_t secs = epoch_seconds - days * kSecondsPerDay;
  int64_t z = days + 719'468;
  int64_t era = FloorDiv(z, 146'097);
  int64_t doe = z - era * 146'097;
  // Takes the leap days out of doe so that dividing by 365 yields the year. The last term matters
  // on the era's final day: doe 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

int64_t EpochSecondsFromCivil(const CivilTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.hour * 3600 +
         t.minute * 60 + t.second;
}

int64_t ModifiedJulianDate(int64_t epoch_seconds) {
  return FloorDiv(epoch_seconds, kSecondsPerDay) + kMjdOfEpoch;
}

int DayOfYear(int64_t epoch_seconds) {
  CivilTime t = CivilFromEpochSeconds(epoch_seconds);
  return static_cast<int>(DaysFromCivil(t.year, t.month, t.day) - DaysFromCivil(t.year, 1, 1) + 1);
}

std::string FormatTimeCodeFields(int64_t epoch_seconds) {
  CivilTime t = CivilFromEpochSeconds(epoch_seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05lld %03d %02d%02d%02d",
                static_cast<long long>(ModifiedJulianDate(epoch_seconds)),
                DayOfYear(epoch_seconds), t.hour, t.minute, t.second);
  return buf;
}

std::string FormatTimeCode(int64_t epoch_seconds) {
  return FormatTimeCodeFields(epoch_seconds) + " UTC";
}

int64_t EarliestStartSecond() { return -kMjdOfEpoch * kSecondsPerDay; }

// The last second of MJD 99999: the day after it begins at a multiple of 86400, and one second is
// taken off.
int64_t LatestStartSecond() {
  return (kLargestFiveDigitMjd - kMjdOfEpoch + 1) * kSecondsPerDay - 1;
}

std::optional<int64_t> ParseStartTime(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS
  // 0123456789012345678
  if (text.size() != 19) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  CivilTime t;
  if (!ReadDigits(text, 0, 4, &t.year) || !ReadDigits(text, 5, 2, &t.month) ||
      !ReadDigits(text, 8, 2, &t.day) || !ReadDigits(text, 11, 2, &t.hour) ||
      !ReadDigits(text, 14, 2, &t.minute) || !ReadDigits(text, 17, 2, &t.second)) {
    return std::nullopt;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  int64_t seconds = EpochSecondsFromCivil(t);
  // Four-digit years reach beyond both limits: 1858-11-16 would be MJD -1, and 9999 needs six
  // digits.
  if (seconds < EarliestStartSecond() || seconds > LatestStartSecond()) return std::nullopt;
  return seconds;
}

std::string FormatIsoInstant(int64_t epoch_nanos) {
  int64_t secs = FloorDiv(epoch_nanos, kNanosPerSecond);
  int64_t micros = (epoch_nanos - secs * kNanosPerSecond) / 1000;
  CivilTime t = CivilFromEpochSeconds(secs);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, static_cast<long long>(micros));
  return buf;
}

}  // namespace modemsim
