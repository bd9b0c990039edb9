// The simulated UTC calendar of the time service: civil dates, Modified Julian
// Dates, days of the year, and the service's time code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace modemsim {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// MJD of 1 January 1970, the day the epoch seconds count from.
constexpr int64_t kMjdOfEpoch = 40'587;

// A UTC date and time of day, whole seconds.
struct CivilTime {
  int year = 1970;
  int month = 1;   // 1-12
  int day = 1;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-59
};

// a / b rounded towards minus infinity (b != 0).
int64_t FloorDiv(int64_t a, int64_t b);

// Days from 1 January 1970 to the given date of the proleptic Gregorian calendar
// (negative before it).
int64_t DaysFromCivil(int year, int month, int day);

// The date and time of the given whole epoch second (UTC, no leap seconds).
CivilTime CivilFromEpochSeconds(int64_t epoch_seconds);

// Seconds since 1970-01-01 00:00:00 UTC of a civil time.
int64_t EpochSecondsFromCivil(const CivilTime& t);

// Modified Julian Date of the day that contains the epoch second.
int64_t ModifiedJulianDate(int64_t epoch_seconds);

// Day of the year of the epoch second, 1 for 1 January, up to 366.
int DayOfYear(int64_t epoch_seconds);

// Whether the year has a 29 February.
bool IsLeapYear(int year);

// Days in the month of the year.
int DaysInMonth(int year, int month);

// The time code of one second as the service sends it before its mark:
// "MJD DDD HHMMSS UTC", for example "61396 356 172601 UTC" (five-digit MJD,
// three-digit day of the year, the time of day, all zero-padded).
std::string FormatTimeCode(int64_t epoch_seconds);

// The three fields of the time code without " UTC": "61396 356 172601".
std::string FormatTimeCodeFields(int64_t epoch_seconds);

// "YYYY-MM-DD HH:MM:SS" (a "T" in place of the blank is accepted too), a real
// calendar date with a time of day 00:00:00 to 23:59:59, whose MJD has at most
// five digits. Returns the epoch second, or nothing for any other text.
std::optional<int64_t> ParseStartTime(std::string_view text);

// The first and the last epoch second that ParseStartTime accepts.
int64_t EarliestStartSecond();
int64_t LatestStartSecond();

// "2026-12-22T17:26:01.250000Z" for an instant in nanoseconds since the epoch.
std::string FormatIsoInstant(int64_t epoch_nanos);

}  // namespace modemsim
